// Everything of the message-store API in one include.
#pragma once

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"
