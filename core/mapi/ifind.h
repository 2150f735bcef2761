// The entry id of a store's IPM subtree (the top of the information store).
#pragma once

#include "platform/mapi/mapi.h"

// Copies the store's PR_IPM_SUBTREE_ENTRYID into a new MAPI buffer.
// S_OK with count and buffer; MAPI_E_NOT_FOUND when the store has no such
// value; E_FAIL without a store or on any other failure; E_OUTOFMEMORY when
// the copy cannot be allocated. A store that answers success without a value
// is an internal error (std::logic_error "ZERO cValues variable" or
// "NULL lpPropValue variable").
HRESULT get_ipm_subtree_entryid(IMsgStore* store, ULONG& cb, MapiBuffer<ENTRYID>& entry_id);
