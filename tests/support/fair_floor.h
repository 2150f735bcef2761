// The fair floor of a synchronisation's writes, for benchmarks: the same
// items with the same fields written through the same item wrappers into the
// same store, with the same saves, in a plain loop that reads nothing back.
// The item retrieval does this much and more (the request, the answer, its
// walk, the look-ups and the echo keys); what it costs above the floor is the
// engine's own.
//
//   cvtest::FieldMap fields = cvtest::FullContactFields(7);   // as the server sends them
//   state.AddObject({.folder = id, .kind = cvtest::ObjectKind::Contact, .fields = fields, ...});
//   cvtest::FloorContact(session, folder, "1007", fields);      // the same contact, written directly
#pragma once

#include <map>
#include <string>

#include "platform/mapi/mapi.h"

namespace cvtest {

// Server fields by element name without prefix ("first_name", "title", ...).
using FieldMap = std::map<std::string, std::string>;

// Every field the engine maps for a contact, each with a value of a typical
// length, for contact number i (as a server that sends every field has them).
FieldMap FullContactFields(int i);

// A new contact with these fields, written as the receive pass writes a new
// one: created in folder, its objectid, every field's setter, the clear pass,
// the composed texts and the e-mail slots, one save. `session` makes the
// e-mail slots' one-off entries. With `existing` the fields are written into
// that item instead (as a change arrives). The item; null when the save
// failed.
ComPtr<IMessage> FloorContact(IMAPISession* session, IMAPIFolder* folder, const std::string& objectid,
                              const FieldMap& fields, IMessage* existing = nullptr);

// A new appointment (single, or a series master with recurrence_type, days,
// interval and until), written as the receive pass writes a new one: its
// objectid, the pattern, the series id, every field's setter, the series'
// offsets, the clear pass, one save. With `existing` the fields are written
// into that item, its pattern kept (as a change of title, times or texts
// arrives). The item; null when the save failed.
ComPtr<IMessage> FloorAppointment(IMAPISession* session, IMAPIFolder* folder, const std::string& objectid,
                                              const FieldMap& fields, IMessage* existing = nullptr);

}  // namespace cvtest
