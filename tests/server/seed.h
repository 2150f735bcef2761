// Loading a server state from a JSON seed (cvserver --state FILE, the
// scenario harness). The format, with every part optional:
//
//   { "clock": "2026-01-05T09:00:00Z",            // manual clock start (or ms)
//     "users": [{"uid": "anna", "password": "secret", "forename": "Anna", "surename": "Berg",
//                "mail": "anna@example.org", "groups": ["staff"]}],
//     "groups": [{"uid": "staff", "members": ["anna"]}],
//     "resources": [{"uid": "beamer"}],
//     "resourcegroups": [{"uid": "rooms", "members": ["room-1"]}],
//     "sieve": {"anna": ["vacation"]},
//     "folders": [{"id": 20, "parent": 1, "module": "calendar", "title": "Calendar", "owner": "anna",
//                  "default": true, "type": "private",
//                  "permissions": [{"kind": "admin_user", "entity": "anna", "folder": 128, "read": 128,
//                                   "write": 128, "delete": 128}]}],
//     "objects": [{"id": 1000, "folder": 20, "kind": "appointment", "created_by": "anna",
//                  "fields": {"title": "Lunch", "start_date": "2026-01-07T12:00:00Z", ...},
//                  "participants": [{"tag": "user", "text": "ben", "confirm": "accept"}],
//                  "members": [{"address": "a@b.c", "displayname": "A", "emailfield": "1", "id": "1001"}],
//                  "occurrences": [{"date": "2026-01-14T12:00:00Z", "fields": {"title": "Late lunch"}}],
//                  "deleted_occurrences": ["2026-01-21T12:00:00Z"],
//                  "attachments": [{"name": "agenda.txt", "data": "..."}]}] }
//
// Kinds: "appointment", "task", "contact", "distributionlist". Dates (the
// clock, the fields start_date, end_date, until, birthday, anniversary,
// date_completed, occurrence dates) may be written as "YYYY-MM-DD" or
// "YYYY-MM-DDTHH:MM:SSZ" (UTC) or as milliseconds. Everything gets the
// clock's time as last_modified unless it names one ("last_modified").
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/server_state.h"

namespace cvtest {

// Raised with a message that names the place in the seed.
struct SeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void LoadState(ServerState& state, const std::string& json_text);
void LoadStateFile(ServerState& state, const std::filesystem::path& file);

// The realistic seed of tests/server/seeds/demo.json (the demo and the
// scenario tests): users anna (password "secret"), ben, carla, mailadmin;
// see tests/server/README.md for what it holds.
std::filesystem::path DemoSeedFile();
void SeedDemo(ServerState& state);

// "2026-01-05T09:00:00Z" or "2026-01-05" as milliseconds since 1970; nullopt
// when the text is neither.
std::optional<int64_t> ParseUtc(const std::string& text);

}  // namespace cvtest
