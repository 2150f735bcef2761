// The servlets of the simulated server over real HTTP with the client's own
// HTTP client and XML reader, reading answers by the paths the engine reads.
#include "server/servlets.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "server/seed.h"
#include "support/fair_floor.h"
#include "vocabulary/vocabulary.h"

namespace {

using cvtest::ObjectKind;
using cvtest::ServerState;
using cvtest::SimulatedServer;
using testing::ElementsAre;

// One answer together with its parsed tree. The answer owns the tree, and responses() hands out
// plain pointers into it, so they are valid only as long as the answer lives.
struct Answer {
  int status = 0;
  std::string body;
  std::unique_ptr<TxmlNode> root;
  // The responses (children of the root), in order.
  std::vector<TxmlNode*> responses() const {
    std::vector<TxmlNode*> out;
    // Without a tree the list is empty, so an empty body counts as an answer with no responses.
    if (root)
      for (const auto& c : root->Children) out.push_back(c.get());
    return out;
  }
};

// The helpers take the server as const, while BaseUrl is called on a non-const one, hence the
// cast.
TURLInfo InfoFor(const SimulatedServer& sim, const std::string& method, const std::string& path,
                 const std::string& user, const std::string& password) {
  TURLInfo info;
  info.Server = const_cast<SimulatedServer&>(sim).BaseUrl();
  info.Method = method;
  info.Path = path;
  info.UserName = user;
  info.Password = password;
  return info;
}

// An empty body leaves the root null. The text is moved into the answer first and parsed from
// there, because the parameter no longer holds it after the move.
Answer Parse(int status, std::string body) {
  Answer a{status, std::move(body), nullptr};
  if (!a.body.empty()) {
    TxmlParserMS parser;
    a.root = parser.Parse(a.body);
  }
  return a;
}

// Sends a request and parses whatever comes back. The status is kept apart from the tree, so
// refusals such as 401 or 404 can be checked without looking at the body.
Answer Call(const SimulatedServer& sim, const std::string& method, const std::string& path, const std::string& body,
            const std::string& user = "anna", const std::string& password = "secret") {
  TWininet client(InfoFor(sim, method, path, user, password));
  TMemoryStream request(body), response;
  int status = client.Send(request, response);
  return Parse(status, response.Data());
}

// Here target is the id of the object that carries the attachment, and object_id is the id of the
// attachment itself, empty for a new upload. The root stays null because a GET returns the file's
// own bytes; callers that expect a multistatus pass the result to Parse.
Answer Attachment(const SimulatedServer& sim, const std::string& method, const std::string& path,
                  const std::string& target, const std::string& module, const std::string& object_id,
                  const std::string& data = "", const std::string& filename = "", const std::string& user = "anna") {
  TWininet client(InfoFor(sim, method, path, user, "secret"));
  TMemoryStream body(data), response;
  // Empty data means a request without a body: a null stream and length 0, as used for GET. A
  // zero-length upload therefore cannot be expressed with this helper.
  int status = client.SendStream(data.empty() ? nullptr : &body, response, static_cast<int64_t>(data.size()),
                                 filename, target, module, object_id);
  return Answer{status, response.Data(), nullptr};
}

std::string Ns() { return CvNamespaceUri; }

// The request bodies as the engine writes them.
std::string FolderPropfind(int64_t stamp) {
  // Stamp 0 asks for the whole tree, while a later stamp asks for what changed or was deleted
  // since. Stamps are milliseconds since 1970, like the times in the answers.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"" + Ns() +
         "\"><D:prop><cv:objectmode>NEW_AND_MODIFIED</cv:objectmode><cv:objectmode>DELETED</cv:objectmode>"
         "<cv:lastsync>" +
         std::to_string(stamp) + "</cv:lastsync></D:prop></D:propfind>";
}

// The stamp comes first and the folder second. Both have the same type, so the compiler does not
// notice when they are swapped.
std::string ItemPropfind(int64_t stamp, int64_t folder) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"" + Ns() +
         "\"><D:prop><cv:objectmode>NEW_AND_MODIFIED</cv:objectmode><cv:objectmode>DELETED</cv:objectmode>"
         "<cv:lastsync>" +
         std::to_string(stamp) + "</cv:lastsync><cv:folder_id>" + std::to_string(folder) +
         "</cv:folder_id></D:prop></D:propfind>";
}

// There is no stamp and no folder here. The object id alone makes the request a lookup, and the
// answer has to name the folder.
std::string LookupPropfind(int64_t id) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"" + Ns() +
         "\"><D:prop><cv:object_id>" + std::to_string(id) + "</cv:object_id></D:prop></D:propfind>";
}

// The four stars ask for users, groups, resources and resource groups together, limited by one
// common stamp.
std::string GroupUserPropfind(int64_t stamp) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:cv=\"" + Ns() +
         "\"><D:prop><cv:user>*</cv:user><cv:group>*</cv:group><cv:resource>*</cv:resource>"
         "<cv:resourcegroup>*</cv:resourcegroup><cv:lastsync>" +
         std::to_string(stamp) + "</cv:lastsync></D:prop></D:propfind>";
}

// Puts each string into a set of its own within one request. The server answers the sets in the
// same order, so rs[i] in the tests belongs to sets[i]. The strings are inserted as they are and
// must already be escaped.
std::string Patch(const std::vector<std::string>& sets) {
  std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">"
                  "<D:propertyupdate xmlns:D=\"DAV:\">";
  // The outer elements declare only the D prefix, so each set has to declare cv for its own
  // content.
  for (const auto& s : sets) b += "<D:set xmlns:cv=\"" + Ns() + "\"><D:prop>" + s + "</D:prop></D:set>";
  return b + "</D:propertyupdate></D:multistatus>";
}

std::string Text(const TxmlNode* response, const std::string& path) { return response->Find(path)->Text; }
std::string Prop(const TxmlNode* response, const std::string& name) {
  return Text(response, "D:propstat/D:prop/cv:" + name);
}
// Compares the found child with null, so an element that is absent can be told from one that is
// present but empty. Reading the text with Prop would not show that difference.
bool HasProp(const TxmlNode* response, const std::string& name) {
  return response->Find("D:propstat/D:prop")->FindChild("cv:" + name) != nullptr;
}

// By href.
std::map<std::string, TxmlNode*> ByHref(const Answer& a) {
  // If an id occurred twice, the later response would replace the earlier one, so the size counts
  // distinct ids. Indexing the map with an id that is not in it adds a null entry.
  std::map<std::string, TxmlNode*> m;
  for (TxmlNode* r : a.responses()) m[Text(r, "D:href")] = r;
  return m;
}
// The nodes live in the answer: keep it.
std::map<std::string, TxmlNode*> ByHref(Answer&&) = delete;

// Each test gets its own server with freshly seeded data, so tests may delete and rename seeded
// objects freely.
class Servlets : public testing::Test {
 protected:
  void SetUp() override { cvtest::SeedDemo(sim.state()); }
  SimulatedServer sim;
  // Direct access to the server's data, used to check what a request really stored and to make
  // changes that did not come through this client.
  ServerState& state() { return sim.state(); }
};

TEST_F(Servlets, TheFolderTreeIsWhatTheUserSees) {
  Answer a = Call(sim, "PROPFIND", "servlet/webdav.folders", FolderPropfind(0));
  ASSERT_EQ(a.status, 207);
  ASSERT_TRUE(a.root);
  EXPECT_EQ(a.root->Name, "D:multistatus");
  auto f = ByHref(a);
  // Own folders, the folder ben shares, the public folder and the address book; none of ben's private ones.
  EXPECT_EQ(f.size(), 8u) << a.body;
  // Presence is asserted before the map is indexed, because a missing id would give a null node to
  // the checks below.
  ASSERT_TRUE(f.count("20") && f.count("23") && f.count("33") && f.count("40") && f.count("5"));
  EXPECT_FALSE(f.count("30"));
  EXPECT_EQ(Prop(f["20"], "type"), "private");
  EXPECT_EQ(Prop(f["20"], "defaultfolder"), "true");
  // In an answer folder_id names the parent and the href names the folder itself: calendar 20
  // hangs below 1, and folder 23 below 21.
  EXPECT_EQ(Prop(f["20"], "folder_id"), "1");
  EXPECT_EQ(Prop(f["20"], "module"), "calendar");
  EXPECT_EQ(Prop(f["20"], "owner"), "anna");
  EXPECT_EQ(Prop(f["23"], "folder_id"), "21");
  EXPECT_EQ(Prop(f["23"], "defaultfolder"), "false");
  EXPECT_EQ(Prop(f["33"], "type"), "shared");
  // A folder shared by another user is shown below 3, whatever its parent is for its owner.
  EXPECT_EQ(Prop(f["33"], "folder_id"), "3");
  EXPECT_EQ(Prop(f["33"], "owner"), "ben");
  EXPECT_EQ(Prop(f["33"], "title"), "Team Contacts");
  EXPECT_EQ(Prop(f["40"], "type"), "public");
  EXPECT_EQ(Prop(f["40"], "folder_id"), "2");
  EXPECT_EQ(Prop(f["5"], "type"), "globaladdressbook");
  EXPECT_EQ(Prop(f["5"], "folder_id"), "4");
  EXPECT_EQ(Prop(f["20"], "last_modified"), std::to_string(cvtest::kDefaultStart));

  // The permission entries as the permission text is built from them.
  const TxmlNode* perms = f["40"]->Find("D:propstat/D:prop/cv:permissions");
  // The order of the entries matters here, since the group is read as the second child.
  ASSERT_EQ(perms->ChildCount(), 2);
  EXPECT_EQ(perms->Child(2)->Name, "cv:group");
  EXPECT_EQ(perms->Child(2)->Text, "staff");
  EXPECT_EQ(perms->Child(2)->GetAttribute("cv:folderpermission"), "4");
  EXPECT_EQ(perms->Child(2)->GetAttribute("cv:objectreadpermission"), "4");
  EXPECT_EQ(perms->Child(2)->GetAttribute("cv:objectwritepermission"), "2");
  EXPECT_EQ(perms->Child(2)->GetAttribute("cv:objectdeletepermission"), "2");
  // A fetch from stamp 0 has no earlier state to correct, so no entry may be marked as deleted.
  for (TxmlNode* r : a.responses()) EXPECT_EQ(Prop(r, "object_status").find("DELETE"), std::string::npos);

  // Ben sees his own folders, not anna's.
  Answer b_answer = Call(sim, "PROPFIND", "servlet/webdav.folders", FolderPropfind(0), "ben");
  auto b = ByHref(b_answer);
  EXPECT_TRUE(b.count("30") && b.count("33") && b.count("40"));
  EXPECT_FALSE(b.count("20"));
  // The same folder 33 that anna gets as shared is private for its owner: the type depends on who
  // asks.
  EXPECT_EQ(Prop(b["33"], "type"), "private");
}

TEST_F(Servlets, AFetchSinceAStampBringsChangesAndDeletionsOnly) {
  Answer first = Call(sim, "PROPFIND", "servlet/webdav.folders", FolderPropfind(0));
  int64_t newest = 0;
  // Finds the newest change among the folders, from which a client derives the stamp of its next
  // fetch.
  for (TxmlNode* r : first.responses()) newest = std::max<int64_t>(newest, std::stoll(Prop(r, "last_modified")));
  const int64_t stamp = newest + 1000;

  // A change in the same second as the answer still gets a later stamp.
  ASSERT_TRUE(state().RenameFolder(24, "Projects 2026"));
  EXPECT_GE(state().Folder(24)->last_modified, stamp);
  // The simulated clock moves only when told to, so the deletion is given a time clearly later
  // than the stamp.
  state().Advance(3000);
  ASSERT_TRUE(state().DeleteFolder(23));

  Answer a = Call(sim, "PROPFIND", "servlet/webdav.folders", FolderPropfind(stamp));
  auto f = ByHref(a);
  ASSERT_EQ(f.size(), 2u) << a.body;
  EXPECT_EQ(Prop(f["24"], "title"), "Projects 2026");
  // A deleted folder still appears under its old id, marked by its status, so that a client can
  // remove its own copy.
  EXPECT_EQ(Prop(f["23"], "object_status"), "DELETE");
  EXPECT_EQ(Prop(f["23"], "object_id"), "23");
  // Nothing new since the newest stamp + 1000.
  int64_t newest2 = std::stoll(Prop(f["24"], "last_modified"));
  // The stamp read is that of the rename. The deletion followed after the clock had moved on by
  // 3000, so the same amount is added to get past both changes.
  EXPECT_TRUE(Call(sim, "PROPFIND", "servlet/webdav.folders", FolderPropfind(newest2 + 3000)).responses().empty());
}

TEST_F(Servlets, ACalendarFetchListsSeriesOccurrencesAndDeletedOccurrences) {
  Answer a = Call(sim, "PROPFIND", "servlet/webdav.calendar", ItemPropfind(0, 20));
  ASSERT_EQ(a.status, 207);
  // The list keeps the order of the answer and the map finds entries by id. Both point into the
  // same answer.
  std::vector<TxmlNode*> rs = a.responses();
  ASSERT_EQ(rs.size(), 4u) << a.body;
  auto f = ByHref(a);
  // The server assigns this id when the demo data is loaded, so it is looked up rather than
  // written down.
  const int64_t occurrence = state().Occurrences(1022).at(0).id;
  // The occurrence comes after its master.
  EXPECT_EQ(Text(rs.back(), "D:href"), std::to_string(occurrence));
  TxmlNode* master = f["1022"];
  // The recurrence id tells the three kinds apart: a master carries its own id and position 0, a
  // modified occurrence carries the master's id and another position, and a single appointment
  // carries 0.
  EXPECT_EQ(Prop(master, "recurrence_id"), "1022");
  EXPECT_EQ(Prop(master, "recurrence_position"), "0");
  EXPECT_EQ(Prop(master, "recurrence_type"), "weekly");
  EXPECT_EQ(Prop(master, "days"), "2");
  EXPECT_EQ(Prop(master, "start_date"), "1767607200000");  // 2026-01-05 10:00 UTC
  // The deleted date is the third of the weekly series: 1767607200000 plus two weeks of 604800000
  // gives 1768816800000.
  EXPECT_EQ(Prop(master, "deleteexceptions"), "1768816800000");  // 2026-01-19 10:00 UTC
  EXPECT_EQ(Prop(master, "created_by"), "anna");
  const TxmlNode* participants = master->Find("D:propstat/D:prop/cv:participants");
  // The count is asserted first because the entries are read by position, with ben second and a
  // resource fourth.
  ASSERT_EQ(participants->ChildCount(), 4);
  EXPECT_EQ(participants->Child(2)->Text, "ben");
  EXPECT_EQ(participants->Child(2)->GetAttribute("cv:confirm"), "accept");
  EXPECT_EQ(participants->Child(4)->Name, "cv:resource");
  const TxmlNode* attachment = master->Find("D:propstat/D:prop/cv:attachments/cv:attachment");
  EXPECT_EQ(attachment->Text, "agenda.txt");
  EXPECT_FALSE(attachment->GetAttribute("cv:id").empty());
  EXPECT_FALSE(attachment->GetAttribute("cv:lastmodified").empty());

  TxmlNode* occ = rs.back();
  EXPECT_EQ(Prop(occ, "recurrence_id"), "1022");
  EXPECT_NE(Prop(occ, "recurrence_position"), "0");
  // The date the occurrence had in the pattern, by which it is matched to the series even after it
  // was moved: the start 1767607200000 plus one week of 604800000.
  EXPECT_EQ(Prop(occ, "recurrence_date_position"), "1768212000000");  // 2026-01-12 10:00 UTC
  EXPECT_EQ(Prop(occ, "title"), "Weekly team meeting (moved)");
  // The pattern belongs to the master. An occurrence leaves the element out altogether instead of
  // sending it empty.
  EXPECT_FALSE(HasProp(occ, "recurrence_type"));

  // Single and all-day appointments carry no pattern and position 0.
  EXPECT_EQ(Prop(f["1020"], "recurrence_id"), "0");
  EXPECT_FALSE(HasProp(f["1020"], "days"));
  EXPECT_EQ(Prop(f["1021"], "full_time"), "true");

  // A deleted occurrence moves the master; the deletion of a series reports both.
  const int64_t stamp = state().Now() + 1000;
  // The stamp lies 1000 after the old time and the deletion 2000 after it, so the deletion falls
  // within the fetch and the seeded changes do not.
  state().Advance(2000);
  ASSERT_TRUE(state().DeleteObject(1022));
  Answer d_answer = Call(sim, "PROPFIND", "servlet/webdav.calendar", ItemPropfind(stamp, 20));
  auto d = ByHref(d_answer);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(Prop(d["1022"], "object_status"), "DELETE");
  // The occurrence is an object of its own for the client, so it needs its own deletion entry; the
  // master's entry alone would not name it.
  EXPECT_EQ(Prop(d[std::to_string(occurrence)], "object_status"), "DELETE");
}

TEST_F(Servlets, ContactsListsAndTheLookupOfOneObject) {
  Answer f_answer = Call(sim, "PROPFIND", "servlet/webdav.contacts", ItemPropfind(0, 21));
  auto f = ByHref(f_answer);
  ASSERT_EQ(f.size(), 3u);
  // Contacts and distribution lists come from the same folder and the same servlet, so this flag
  // is what tells them apart.
  EXPECT_EQ(Prop(f["1001"], "distributionlist_flag"), "false");
  EXPECT_EQ(Prop(f["1001"], "birthday"), "356313600000");  // 1981-04-17
  EXPECT_EQ(Prop(f["1001"], "business_city"), "Berlin");
  EXPECT_EQ(Prop(f["1003"], "distributionlist_flag"), "true");
  EXPECT_EQ(Prop(f["1003"], "displayname"), "Project Team");
  const TxmlNode* list = f["1003"]->Find("D:propstat/D:prop/cv:distributionlist");
  ASSERT_EQ(list->ChildCount(), 3);
  EXPECT_EQ(list->Child(1)->GetAttribute("cv:id"), "1001");
  EXPECT_EQ(list->Child(1)->GetAttribute("cv:emailfield"), "1");
  // A member with id 0 refers to no stored contact. Its address stands in the element's text.
  EXPECT_EQ(list->Child(3)->GetAttribute("cv:id"), "0");
  EXPECT_EQ(list->Child(3)->Text, "external@partner.example");

  // A member lookup finds the contact with its folder, also in a shared folder.
  Answer one = Call(sim, "PROPFIND", "servlet/webdav.contacts", LookupPropfind(1030));
  ASSERT_EQ(one.status, 207);
  ASSERT_EQ(one.responses().size(), 1u);
  EXPECT_EQ(Text(one.responses()[0], "D:href"), "1030");
  // The request named no folder, so the answer has to tell where the contact lives.
  EXPECT_EQ(Prop(one.responses()[0], "folder_id"), "33");
  EXPECT_EQ(Prop(one.responses()[0], "last_name"), "Fischer");
  // Not for a user who may not read it, nor for an unknown id.
  EXPECT_EQ(Call(sim, "PROPFIND", "servlet/webdav.contacts", LookupPropfind(1001), "ben").status, 404);
  // An object the user may not read and one that does not exist give the same 404, so the answer
  // does not reveal which it was. A folder fetch without permission is answered with 403 instead.
  EXPECT_EQ(Call(sim, "PROPFIND", "servlet/webdav.contacts", LookupPropfind(999999)).status, 404);
  // Another user's folder that is not shared cannot be fetched.
  EXPECT_EQ(Call(sim, "PROPFIND", "servlet/webdav.contacts", ItemPropfind(0, 31)).status, 403);
  // Tasks through their own servlet.
  Answer tasks = Call(sim, "PROPFIND", "servlet/webdav.tasks", ItemPropfind(0, 22));
  EXPECT_EQ(tasks.responses().size(), 2u);
}

// A request on a plain socket whose answer is read in two parts, so that the
// test can act while the server is still sending it.
class RawExchange {
 public:
  // Opens the connection and sends the whole request. A failure is kept in connected_ instead of
  // being thrown, so the test has to check connected() before it reads.
  RawExchange(uint16_t port, const std::string& request) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // keeps the server from writing far ahead
    // The buffer size is set before connecting, because TCP settles its receive window while the
    // connection is set up. With a small window the server soon has to wait for the reader.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sending fewer bytes than the request holds counts as failure too, since the server would
    // wait for the rest.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  // The object owns the socket for its whole life, also when the connection failed.
  ~RawExchange() { close(fd_); }
  bool connected() const { return connected_; }
  // Reads until the status line and headers are there.
  std::string Head() {
    // Stops at the blank line after the headers or when the connection ends. A read may bring the
    // first part of the body along; it stays in received_ for ChunkedBody.
    while (received_.find("\r\n\r\n") == std::string::npos && Receive()) {
    }
    // If the blank line never came, find returns npos and substr gives everything received, so the
    // test shows what was there.
    return received_.substr(0, received_.find("\r\n\r\n"));
  }
  // Reads to the end (the server closes) and decodes the chunked body.
  std::string ChunkedBody() {
    // This loop ends only when the server closes the connection, so the request must ask for
    // Connection: close. On a connection kept open it would wait for more data.
    while (Receive()) {
    }
    std::string body;
    // Skips the four characters of the blank line to reach the first chunk. The headers must have
    // arrived completely for this position to be right.
    size_t pos = received_.find("\r\n\r\n") + 4;
    while (pos < received_.size()) {
      const size_t line_end = received_.find("\r\n", pos);
      const size_t size = std::stoul(received_.substr(pos, line_end - pos), nullptr, 16);
      // A chunk of size 0 marks the end of the body.
      if (size == 0) break;
      body += received_.substr(line_end + 2, size);
      // Moves past the size line's end, the data and the line end after the data. For "5", a line
      // end, "hello" and a line end starting at 0, line_end is 1 and the next chunk begins at 1 +
      // 2 + 5 + 2 = 10.
      pos = line_end + 2 + size + 2;
    }
    return body;
  }

 private:
  // Appends what one read delivers, at most 4096 bytes. A closed connection and an error both give
  // false, so the loops above end in either case.
  bool Receive() {
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  // Everything received so far, headers included. Head and ChunkedBody both work on it, so nothing
  // read by the first is lost to the second.
  std::string received_;
};

// An item answer is streamed as it is written, and it is the state when the
// request came: what changes while it is sent is not in it.
TEST_F(Servlets, AnItemAnswerIsStreamedFromTheStateWhenTheRequestCame) {
  std::vector<int64_t> ids;
  // Many contacts with all fields filled make the answer far larger than the reader's small
  // buffer, so the server is still sending when the test changes the data.
  for (int i = 0; i < 2000; ++i)
    ids.push_back(state().AddObject(
        {.folder = 21, .kind = ObjectKind::Contact, .created_by = "anna", .fields = cvtest::FullContactFields(i)}));
  // Both requests use the same body, so their answers can be compared byte for byte.
  const std::string request_body = ItemPropfind(0, 21);
  const Answer whole = Call(sim, "PROPFIND", "servlet/webdav.contacts", request_body);
  // The 2000 new contacts and the 3 seeded ones of folder 21. This answer is the reference for the
  // streamed one.
  ASSERT_EQ(whole.responses().size(), 2003u);

  // The request is written by hand because the normal client reads an answer to its end before
  // returning. Connection: close lets ChunkedBody recognise the end, and the length is computed
  // from the body that follows.
  RawExchange raw(sim.server().port(),
                  "PROPFIND /servlet/webdav.contacts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Authorization: Basic YW5uYTpzZWNyZXQ=\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(request_body.size()) + "\r\n\r\n" + request_body);
  ASSERT_TRUE(raw.connected());
  // Once the headers are there, the server has taken up the request. The changes below must come
  // after this call, or they could rightly be part of the answer.
  const std::string head = raw.Head();
  EXPECT_THAT(head, testing::StartsWith("HTTP/1.1 207"));
  // A chunked answer announces no total length, which lets the server send before the whole body
  // is written.
  EXPECT_THAT(head, testing::HasSubstr("Transfer-Encoding: chunked"));
  // Changes to the first and the last object, one deleted, one added.
  state().Advance(5000);
  // The first object may already be on its way when it is changed. The last one tells more,
  // because its text would still be written after the change if the server read the live data.
  ASSERT_TRUE(state().SetField(ids.front(), "last_name", "Changed"));
  ASSERT_TRUE(state().SetField(ids.back(), "last_name", "Changed"));
  ASSERT_TRUE(state().DeleteObject(ids[1000]));
  state().AddObject({.folder = 21, .kind = ObjectKind::Contact, .created_by = "anna", .fields = {{"last_name", "New"}}});
  const std::string streamed = raw.ChunkedBody();
  // The comparison is made inside EXPECT_TRUE so that a failure prints the two sizes and not two
  // very long bodies.
  EXPECT_TRUE(streamed == whole.body) << "the answer holds changes made while it was sent (" << streamed.size()
                                      << " bytes, " << whole.body.size() << " before)";
}

TEST_F(Servlets, TheDirectoryListsAllFourKindsSinceAStamp) {
  Answer a = Call(sim, "PROPFIND", "servlet/webdav.groupuser", GroupUserPropfind(0));
  ASSERT_EQ(a.status, 207);
  ASSERT_EQ(a.responses().size(), 1u);
  // The directory comes as one response holding four lists, unlike the item servlets with one
  // response per object. The element is taken by position, and its name is checked next.
  const TxmlNode* p = a.responses()[0]->Find("D:propstat")->Child(1);
  EXPECT_EQ(p->Name, "D:prop");
  const TxmlNode* users = p->Find("cv:users");
  ASSERT_EQ(users->ChildCount(), 4);
  const TxmlNode* anna = users->Child(1);
  EXPECT_EQ(anna->Find("cv:uid")->Text, "anna");
  EXPECT_EQ(anna->Find("cv:forename")->Text, "Anna");
  // The element name is spelled this way in the protocol text, so the check has to use the same
  // spelling.
  EXPECT_EQ(anna->Find("cv:surename")->Text, "Berg");
  EXPECT_EQ(anna->Find("cv:mail")->Text, "anna.berg@example.org");
  EXPECT_EQ(anna->Find("cv:memberingroups")->Child(1)->Text, "staff");
  EXPECT_FALSE(anna->Find("cv:last_modified")->Text.empty());
  EXPECT_EQ(p->Find("cv:groups")->ChildCount(), 2);
  // The groups are read by position: sales comes first, staff would be the other one.
  EXPECT_EQ(p->Find("cv:groups")->Child(1)->Find("cv:members")->ChildCount(), 2);  // sales: ben, carla
  EXPECT_EQ(p->Find("cv:resources")->ChildCount(), 3);
  EXPECT_EQ(p->Find("cv:resourcegroups")->Child(1)->Find("cv:resourcegroupmembers")->ChildCount(), 2);

  // Later: only what changed, the four lists still present.
  const int64_t stamp = state().Now() + 1000;
  // The clock passes the stamp, which lies 1000 ahead, before ben is changed. Otherwise the change
  // could fall before the fetch.
  state().Advance(5000);
  state().UpdateUser("ben", [](cvtest::DirUser& u) { u.mail = "ben@example.org"; });
  Answer b = Call(sim, "PROPFIND", "servlet/webdav.groupuser", GroupUserPropfind(stamp));
  const TxmlNode* q = b.responses()[0]->Find("D:propstat/D:prop");
  ASSERT_EQ(q->Find("cv:users")->ChildCount(), 1);
  EXPECT_EQ(q->Find("cv:users")->Child(1)->Find("cv:mail")->Text, "ben@example.org");
  // The list element is still there but has no children. A change to ben does not mark the groups
  // he belongs to as changed.
  EXPECT_EQ(q->Find("cv:groups")->ChildCount(), 0);
  EXPECT_EQ(q->Find("cv:resourcegroups")->ChildCount(), 0);
}

TEST_F(Servlets, ContactSetsAreAnsweredOnePerSetInOrder) {
  const std::string folder = "<cv:folder_id>21</cv:folder_id>";
  // Five sets in one request: a new contact, one without a name, a change, a deletion and a
  // deletion of an unknown id. The failing ones must not stop those after them.
  Answer a = Call(sim, "PROPPATCH", "servlet/webdav.contacts/foo.xml",
                  Patch({folder + "<cv:displayname>New &amp; Co</cv:displayname><cv:last_name>Co</cv:last_name>"
                                  "<cv:email1/><cv:client_id>0</cv:client_id>",
                         folder + "<cv:displayname/><cv:last_name/><cv:client_id>1</cv:client_id>",
                         folder + "<cv:last_name>Schulz-Meyer</cv:last_name><cv:city/><cv:object_id>1002</cv:object_id>",
                         "<cv:method>DELETE</cv:method><cv:object_id>1001</cv:object_id>",
                         "<cv:method>DELETE</cv:method><cv:object_id>424242</cv:object_id>"}));
  // The request as a whole gets 207 even though two sets fail; the outcome of each set stands in
  // its own response.
  ASSERT_EQ(a.status, 207);
  auto rs = a.responses();
  ASSERT_EQ(rs.size(), 5u) << a.body;
  EXPECT_EQ(Text(rs[0], "D:propstat/D:status"), "200");
  // For a new object the href is the id the server assigned, which a client needs for later
  // changes.
  const int64_t created = std::stoll(Text(rs[0], "D:href"));
  EXPECT_EQ(state().Object(created)->Field("displayname"), "New & Co");
  EXPECT_EQ(state().Object(created)->created_by, "anna");
  // Both names are present but empty, and that is refused like a missing name.
  EXPECT_EQ(Text(rs[1], "D:propstat/D:status"), "400");
  EXPECT_EQ(Text(rs[1], "D:propstat/D:responsedescription"), "Last name missing");
  EXPECT_EQ(Text(rs[2], "D:href"), "1002");
  EXPECT_EQ(Text(rs[2], "D:propstat/D:status"), "200");
  EXPECT_EQ(state().Object(1002)->Field("last_name"), "Schulz-Meyer");
  EXPECT_EQ(state().Object(1002)->Field("city"), "");            // an empty element clears
  EXPECT_EQ(state().Object(1002)->Field("first_name"), "Tom");   // a missing one stays
  EXPECT_EQ(Text(rs[3], "D:propstat/D:status"), "200");
  EXPECT_FALSE(state().Object(1001));
  EXPECT_EQ(Text(rs[4], "D:propstat/D:status"), "404");

  // A list is created from its members; its deletion shows in the next fetch.
  Answer l = Call(sim, "PROPPATCH", "servlet/webdav.contacts/foo.xml",
                  Patch({folder + "<cv:displayname>Friends</cv:displayname><cv:last_name>Friends</cv:last_name>"
                                  "<cv:categories/><cv:distributionlist><cv:email cv:id=\"1002\" cv:displayname=\"Tom "
                                  "&quot;T&quot;\" cv:emailfield=\"1\">tom.schulz@example.net</cv:email>"
                                  "</cv:distributionlist><cv:client_id>0</cv:client_id>"}));
  // The list is sent to the same path as a contact. Its distributionlist element is what makes the
  // server store another kind of object.
  const int64_t list = std::stoll(Text(l.responses()[0], "D:href"));
  auto o = state().Object(list);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, ObjectKind::DistributionList);
  ASSERT_EQ(o->members.size(), 1u);
  // The quotes arrive escaped inside an attribute and must be stored as plain characters.
  EXPECT_EQ(o->members[0].displayname, "Tom \"T\"");
  EXPECT_EQ(o->members[0].id, "1002");
  Answer fetched_answer = Call(sim, "PROPFIND", "servlet/webdav.contacts", ItemPropfind(cvtest::kDefaultStart, 21));
  auto fetched = ByHref(fetched_answer);
  // The deletion looked for is that of contact 1001 in the first request of this test, not one of
  // the new list.
  EXPECT_EQ(Prop(fetched["1001"], "object_status"), "DELETE");
}

TEST_F(Servlets, AppointmentSetsCreateASeriesAndItsOccurrences) {
  // The appointment lasts from 09:00 to 10:00 UTC on 2026-01-07; the end is the start plus
  // 3600000. The same fields are used again below, so that the later requests differ in their
  // recurrence elements.
  const std::string fields =
      "<cv:title>Review</cv:title><cv:note/><cv:full_time>false</cv:full_time>"
      "<cv:start_date>1767776400000</cv:start_date><cv:end_date>1767780000000</cv:end_date><cv:location/>"
      "<cv:alarm/><cv:categories/><cv:shown_as>1</cv:shown_as><cv:participants/>";
  Answer a = Call(sim, "PROPPATCH", "servlet/webdav.calendar/foo.xml",
                  Patch({"<cv:folder_id>20</cv:folder_id>" + fields +
                         "<cv:deleteexceptions>1768381200000</cv:deleteexceptions><cv:interval>1</cv:interval>"
                         "<cv:recurrence_type>daily</cv:recurrence_type><cv:client_id>ABCD</cv:client_id>"}));
  auto rs = a.responses();
  ASSERT_EQ(rs.size(), 1u) << a.body;
  const std::string id = Text(rs[0], "D:href");
  // The recurrence id equals the new object's own id, which marks it as the master of a series.
  EXPECT_EQ(Prop(rs[0], "recurrence_id"), id);
  auto series = state().Object(std::stoll(id));
  // The excluded date is 2026-01-14 09:00 UTC, the start plus seven days, so it falls on a day of
  // the daily pattern.
  EXPECT_THAT(series->delete_exceptions, ElementsAre(1768381200000));

  // The follow-up: one set per modified occurrence of the new series.
  Answer b = Call(sim, "PROPPATCH", "servlet/webdav.calendar/foo.xml",
                  Patch({"<cv:object_id>" + id + "</cv:object_id><cv:folder_id>20</cv:folder_id><cv:recurrence_id>" +
                         id +
                         "</cv:recurrence_id><cv:title>Review (later)</cv:title><cv:note/>"
                         "<cv:start_date>1767873600000</cv:start_date><cv:end_date>1767877200000</cv:end_date>"
                         "<cv:location/><cv:alarm/><cv:recurrence_date_position>1767862800000"
                         "</cv:recurrence_date_position><cv:categories/><cv:shown_as>1</cv:shown_as>"}));
  // The set names the series as object and as recurrence, and adds a date position. This makes the
  // server store an occurrence of its own: the one of 2026-01-08 at 09:00, moved to 12:00.
  ASSERT_EQ(Text(b.responses()[0], "D:propstat/D:status"), "200");
  auto occurrences = state().Occurrences(std::stoll(id));
  ASSERT_EQ(occurrences.size(), 1u);
  EXPECT_EQ(occurrences[0].Field("title"), "Review (later)");
  EXPECT_EQ(occurrences[0].recurrence_date_position, 1767862800000);
  // The answer carries the id of the new occurrence, although the request contained the id of the
  // series.
  EXPECT_EQ(Text(b.responses()[0], "D:href"), std::to_string(occurrences[0].id));

  // Without a recurrence type the series stays as it is.
  Answer keep = Call(sim, "PROPPATCH", "servlet/webdav.calendar/foo.xml",
                     Patch({"<cv:folder_id>20</cv:folder_id>" + fields + "<cv:object_id>" + id + "</cv:object_id>"}));
  // An absent recurrence type leaves the pattern and its occurrences alone, while the empty
  // element in the next request removes them. A client that drops the element therefore cannot end
  // a series.
  EXPECT_EQ(Prop(keep.responses()[0], "recurrence_id"), id);
  EXPECT_EQ(state().Object(std::stoll(id))->Field("interval"), "1");
  EXPECT_EQ(state().Occurrences(std::stoll(id)).size(), 1u);

  // The same series sent later as a single appointment: no pattern, no occurrences.
  Answer c = Call(sim, "PROPPATCH", "servlet/webdav.calendar/foo.xml",
                  Patch({"<cv:folder_id>20</cv:folder_id>" + fields +
                         "<cv:recurrence_type/><cv:object_id>" + id + "</cv:object_id>"}));
  EXPECT_EQ(Prop(c.responses()[0], "recurrence_id"), "0");
  EXPECT_TRUE(state().Object(std::stoll(id))->Field("recurrence_type").empty());
  // The modified occurrence must go together with the pattern, since it would otherwise refer to a
  // series that no longer exists.
  EXPECT_TRUE(state().Occurrences(std::stoll(id)).empty());

  // Refusals: an end before the start; a folder of another module.
  Answer d = Call(sim, "PROPPATCH", "servlet/webdav.calendar/foo.xml",
                  Patch({"<cv:folder_id>20</cv:folder_id><cv:start_date>2000</cv:start_date>"
                         "<cv:end_date>1000</cv:end_date><cv:client_id>X</cv:client_id>",
                         "<cv:folder_id>21</cv:folder_id>" + fields + "<cv:client_id>Y</cv:client_id>"}));
  // The end 1000 lies before the start 2000. The refusal concerns this set alone, and the second
  // set gets an answer of its own.
  EXPECT_EQ(Text(d.responses()[0], "D:propstat/D:status"), "400");
  EXPECT_EQ(Text(d.responses()[1], "D:propstat/D:status"), "409");
}

TEST_F(Servlets, PermissionsDecideWhoMayChangeWhat) {
  const std::string contact = "<cv:last_name>Neu</cv:last_name><cv:client_id>0</cv:client_id>";
  // The same contact is sent to three folders, so differing results can come only from the
  // folder's permissions.
  Answer a = Call(sim, "PROPPATCH", "servlet/webdav.contacts/foo.xml",
                  Patch({"<cv:folder_id>33</cv:folder_id>" + contact,    // shared with anna: write 4
                         "<cv:folder_id>31</cv:folder_id>" + contact,    // ben's own, not shared
                         "<cv:folder_id>5</cv:folder_id>" + contact}));  // the address book: read only
  auto rs = a.responses();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(Text(rs[0], "D:propstat/D:status"), "200");
  EXPECT_EQ(Text(rs[1], "D:propstat/D:status"), "403");
  EXPECT_EQ(Text(rs[1], "D:propstat/D:responsedescription"), "Permission denied");
  EXPECT_EQ(Text(rs[2], "D:propstat/D:status"), "403");
  // In the public folder anna may change only what she created (write 2).
  Answer b = Call(sim, "PROPPATCH", "servlet/webdav.calendar/foo.xml",
                  Patch({"<cv:folder_id>40</cv:folder_id><cv:title>Mine</cv:title><cv:object_id>1040</cv:object_id>"}));
  // Object 1040 was created by someone else, so the right to change one's own objects does not
  // cover it.
  EXPECT_EQ(Text(b.responses()[0], "D:propstat/D:status"), "403");
}

TEST_F(Servlets, FolderSetsCreateRenameMoveAndDelete) {
  // Gives anna the value 128 for each of the four permissions. The new folders and the rename send
  // the same block.
  const std::string perms =
      "<cv:permissions><cv:admin_user cv:folderpermission=\"128\" cv:objectwritepermission=\"128\" "
      "cv:objectreadpermission=\"128\" cv:objectdeletepermission=\"128\">anna</cv:admin_user></cv:permissions>";
  // In these sets folder_id is the parent and object_id the folder itself. A set without object_id
  // creates a folder, one with it renames or moves that folder, and one with the DELETE method
  // removes it.
  Answer a = Call(sim, "PROPPATCH", "servlet/webdav.folders/foo.xml",
                  Patch({"<cv:folder_id>21</cv:folder_id><cv:module>contact</cv:module><cv:type>private</cv:type>"
                         "<cv:title>Family</cv:title>" + perms,
                         "<cv:folder_id>21</cv:folder_id><cv:module>contact</cv:module><cv:type>private</cv:type>"
                         "<cv:title>Suppliers</cv:title>" + perms,
                         "<cv:folder_id>1</cv:folder_id><cv:object_id>24</cv:object_id><cv:module>calendar</cv:module>"
                         "<cv:type>private</cv:type><cv:title>Projects renamed</cv:title>" + perms,
                         "<cv:folder_id>1</cv:folder_id><cv:object_id>23</cv:object_id><cv:method>DELETE</cv:method>",
                         "<cv:folder_id>1</cv:folder_id><cv:object_id>20</cv:object_id><cv:method>DELETE</cv:method>",
                         "<cv:folder_id>1</cv:folder_id><cv:object_id>30</cv:object_id><cv:module>calendar</cv:module>"
                         "<cv:title>Not mine</cv:title>"}));
  auto rs = a.responses();
  ASSERT_EQ(rs.size(), 6u) << a.body;
  EXPECT_EQ(Text(rs[0], "D:propstat/D:status"), "200");
  // The new folder's id comes from the href and is needed again for the move below.
  auto family = state().Folder(std::stoll(Text(rs[0], "D:href")));
  ASSERT_TRUE(family);
  EXPECT_EQ(family->parent, 21);
  EXPECT_EQ(family->owner, "anna");
  EXPECT_EQ(family->type, "private");
  EXPECT_EQ(Text(rs[1], "D:propstat/D:status"), "409");  // the name exists below that parent
  EXPECT_EQ(Text(rs[2], "D:propstat/D:status"), "200");
  EXPECT_EQ(state().Folder(24)->title, "Projects renamed");
  EXPECT_EQ(Text(rs[3], "D:propstat/D:status"), "200");
  EXPECT_FALSE(state().Folder(23));
  EXPECT_FALSE(state().Object(1004));  // its contact went with it
  EXPECT_EQ(Text(rs[4], "D:propstat/D:status"), "409");  // a default folder stays
  // Folder 30 belongs to ben. The missing permission gives 403, while a conflict such as a taken
  // name gives 409.
  EXPECT_EQ(Text(rs[5], "D:propstat/D:status"), "403");

  // A move below another folder, and not into its own subtree.
  Answer m = Call(sim, "PROPPATCH", "servlet/webdav.folders/foo.xml",
                  Patch({"<cv:folder_id>24</cv:folder_id><cv:object_id>" + std::to_string(family->id) +
                             "</cv:object_id><cv:title>Family</cv:title>",
                         "<cv:folder_id>" + std::to_string(family->id) +
                             "</cv:folder_id><cv:object_id>24</cv:object_id><cv:title>Projects renamed</cv:title>"}));
  EXPECT_EQ(Text(m.responses()[0], "D:propstat/D:status"), "200");
  // The sets take effect in order. The first puts Family below 24, and this is what makes the
  // second one, 24 below Family, a loop that has to be refused.
  EXPECT_EQ(state().Folder(family->id)->parent, 24);
  EXPECT_EQ(Text(m.responses()[1], "D:propstat/D:status"), "409");
}

TEST_F(Servlets, AttachmentsAreUploadedFetchedReplacedAndDeleted) {
  Answer put = Attachment(sim, "PUT", "servlet/webdav.attachments/" + url_encode("minutes 1+1.txt"), "1020", "1", "",
                          "first", url_encode("minutes 1+1.txt"));
  // The body is passed as message so that a refused upload shows the server's answer.
  ASSERT_EQ(put.status, 207) << put.body;
  Answer p = Parse(put.status, put.body);
  const std::string id = Text(p.responses()[0], "D:href");
  EXPECT_EQ(Text(p.responses()[0], "D:propstat/D:status"), "200");
  // The answer returns the time of the upload, so a client can note it without fetching the object
  // again.
  EXPECT_EQ(Text(p.responses()[0], "D:propstat/D:prop/cv:last_modified"), std::to_string(state().Now()));
  // The name holds a space and a plus sign, which are easily confused in an encoded URL. Both must
  // come back unchanged.
  EXPECT_EQ(state().Attachment(std::stoll(id))->name, "minutes 1+1.txt");
  // An upload also counts as a change of the appointment, so a fetch since an earlier stamp
  // reports it.
  EXPECT_EQ(state().Object(1020)->last_modified, state().Now());

  Answer get = Attachment(sim, "GET", "servlet/webdav.attachments", "1020", "1", id);
  EXPECT_EQ(get.status, 200);
  // A GET returns the file's bytes with status 200 and no XML around them.
  EXPECT_EQ(get.body, "first");

  // A re-upload with the attachment's id keeps the id.
  Answer again = Attachment(sim, "PUT", "servlet/webdav.attachments/m.txt", "1020", "1", id, "second", "m.txt");
  // Keeping the id matters because the following GET and DELETE still use it after the content was
  // replaced.
  EXPECT_EQ(Text(Parse(again.status, again.body).responses()[0], "D:href"), id);
  EXPECT_EQ(Attachment(sim, "GET", "servlet/webdav.attachments", "1020", "1", id).body, "second");

  // Refused uploads answer inside the multistatus.
  Answer wrong = Attachment(sim, "PUT", "servlet/webdav.attachments/x", "1020", "7", "", "x", "x");
  // Appointment 1020 accepts uploads under module 1, so naming module 7 contradicts the object.
  EXPECT_EQ(Text(Parse(wrong.status, wrong.body).responses()[0], "D:propstat/D:status"), "409");
  Answer foreign = Attachment(sim, "PUT", "servlet/webdav.attachments/x", "1040", "1", "", "x", "x");
  // Anna can see appointment 1040 but did not create it, so she may not attach files to it either.
  EXPECT_EQ(Text(Parse(foreign.status, foreign.body).responses()[0], "D:propstat/D:status"), "403");

  // The body and the file name sent along match neither the stored content nor its name, yet the
  // deletion succeeds: the id decides.
  EXPECT_EQ(Attachment(sim, "DELETE", "servlet/webdav.attachments", "1020", "1", id, "foo", "qir.dil").status, 200);
  EXPECT_EQ(Attachment(sim, "GET", "servlet/webdav.attachments", "1020", "1", id).status, 404);
  // Deleting the same attachment again reports 404 rather than success, so a repeated request can
  // be told from the first.
  EXPECT_EQ(Attachment(sim, "DELETE", "servlet/webdav.attachments", "1020", "1", id, "foo", "qir.dil").status, 404);
}

TEST_F(Servlets, LoginsAreCheckedAgainstTheDirectory) {
  EXPECT_EQ(Call(sim, "PROPFIND", "servlet/webdav.folders", FolderPropfind(0), "anna", "wrong").status, 401);
  // An unknown user gets the same status as a wrong password.
  EXPECT_EQ(Call(sim, "PROPFIND", "servlet/webdav.folders", FolderPropfind(0), "nobody", "secret").status, 401);
  // The login is valid here, so a body that cannot be parsed is refused for its own sake, as a
  // whole and not within a multistatus.
  EXPECT_EQ(Call(sim, "PROPFIND", "servlet/webdav.folders", "<not xml").status, 400);
}

TEST_F(Servlets, RefusedSetsChangeNothingAndRunOut) {
  // The count applies to sets, not to requests: with 1, the first of the two sets below is refused
  // and the second goes through.
  sim.RefuseNextSets(cvtest::kContactsServlet, 1, "423", "Locked");
  const std::string set = "<cv:folder_id>21</cv:folder_id><cv:last_name>A</cv:last_name><cv:object_id>1002</cv:object_id>";
  // The same set is sent twice, so the differing results come from the refusal running out and not
  // from the content.
  Answer a = Call(sim, "PROPPATCH", "servlet/webdav.contacts/foo.xml", Patch({set, set}));
  auto rs = a.responses();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(Text(rs[0], "D:propstat/D:status"), "423");
  EXPECT_EQ(Text(rs[0], "D:propstat/D:responsedescription"), "Locked");
  EXPECT_EQ(Text(rs[1], "D:propstat/D:status"), "200");
}

}  // namespace
