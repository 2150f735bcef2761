// Temporary: the store interfaces the extension interface hands over, until
// the message store layer declares them.
#pragma once

#include "platform/com/com.h"

struct IMAPIProp : IUnknown {};
struct IMsgStore : IMAPIProp {};
struct IMAPISession : IUnknown {};
struct IAddrBook : IMAPIProp {};
