// Interface identifiers and property-set GUIDs of the message store.
#pragma once

#include "platform/mapi/mapidefs.h"

#define CV_MAPI_GUID(name, d1, d2, d3, ...) inline constexpr GUID name = {d1, d2, d3, {__VA_ARGS__}};
#define CV_MAPI_IID(name, n) CV_MAPI_GUID(name, n, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)

CV_MAPI_IID(IID_IMAPISession, 0x00020300)
CV_MAPI_IID(IID_IMAPITable, 0x00020301)
CV_MAPI_IID(IID_IMAPIAdviseSink, 0x00020302)
CV_MAPI_IID(IID_IMAPIProp, 0x00020303)
CV_MAPI_IID(IID_IProfSect, 0x00020304)
CV_MAPI_IID(IID_IMsgStore, 0x00020306)
CV_MAPI_IID(IID_IMessage, 0x00020307)
CV_MAPI_IID(IID_IAttachment, 0x00020308)
CV_MAPI_IID(IID_IAddrBook, 0x00020309)
CV_MAPI_IID(IID_IMailUser, 0x0002030A)
CV_MAPI_IID(IID_IMAPIContainer, 0x0002030B)
CV_MAPI_IID(IID_IMAPIFolder, 0x0002030C)
CV_MAPI_IID(IID_IProfAdmin, 0x0002031C)
CV_MAPI_IID(IID_IStream, 0x0000000C)

// Property sets of named properties.
CV_MAPI_IID(PS_MAPI, 0x00020328)
CV_MAPI_IID(PS_PUBLIC_STRINGS, 0x00020329)
CV_MAPI_GUID(PSETID_Appointment, 0x00062002, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
CV_MAPI_GUID(PSETID_Task, 0x00062003, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
CV_MAPI_GUID(PSETID_Address, 0x00062004, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
CV_MAPI_GUID(PSETID_Common, 0x00062008, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
CV_MAPI_GUID(PSETID_Log, 0x0006200A, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)
CV_MAPI_GUID(PSETID_Note, 0x0006200E, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46)

#undef CV_MAPI_IID
#undef CV_MAPI_GUID

// The global profile section ({C8B0DB13-05AA-1A10-9BB0-00AA002FC45A}) as the
// 16 bytes that OpenProfileSection takes.
inline constexpr MAPIUID pbGlobalProfileSectionGuid = {
    {0x13, 0xDB, 0xB0, 0xC8, 0xAA, 0x05, 0x10, 0x1A, 0x9B, 0xB0, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A}};

// Provider of one-off entry ids (bytes 4..19 of such an id).
inline constexpr MAPIUID MAPI_ONE_OFF_UID = {
    {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02}};

// Provider of wrapped entry ids of distribution-list members that point to a
// contact (bytes 4..19; byte 20 is the type, the contact's entry id follows).
inline constexpr MAPIUID WRAPPED_CONTACT_ENTRY_UID = {
    {0xC0, 0x91, 0xAD, 0xD3, 0x51, 0x9D, 0xCF, 0x11, 0xA4, 0xA9, 0x00, 0xAA, 0x00, 0x47, 0xFA, 0xA4}};
