/*
 * Strips the synchronisation's traces from the default store of one MAPI profile after another,
 * all on the window's own thread. The first activation enters CleanProfiles, which lists the
 * profiles, logs on to each and passes the opened store to CleanStore. That treats the default
 * folders itself and leaves the tree below the IPM subtree to the recursive CleanSubfolders.
 * FOutboxFolder and FDeletedItemsFolder are shared between the two: they must be filled before the
 * walk, which passes over both folders. A folder or message that does not open is skipped, while a
 * failing profile list ends the run with exit code 1.
 */
#include "tools/cleaner/Unit_Main_CVPurge.h"

#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>

#include "core/mapi/Unit_Mapi.h"
#include "vocabulary/vocabulary.h"
#include "locale/builtin_catalogues.h"
#include "platform/ui/application.h"
#include "platform/ui/translate.h"

namespace cvpurge {
namespace {

// The folder properties the synchronisation keeps, in the order they are removed.
constexpr const char* kFolderProps[] = {NamedProps::kObjectId, NamedProps::kParentId, NamedProps::kPermissions, NamedProps::kName,
                                        NamedProps::kOwner,    NamedProps::kType,     NamedProps::kLastSync};

constexpr char kCaption[] = "CV Outlook Cleaner";
constexpr char kExplanation[] =
    "CV Outlook Cleaner will clean all CV specific items from all your Outlook PST. Don't panic. All items that were "
    "deleted are on your CV all other item that has nothing todo with CV will still remain. This will take some "
    "minutes.";

// Does not return, so the code after each check in list_profiles can use the pointer just tested.
// CleanProfiles catches the exception and shows its text.
void Fatal(const char* call) {
  throw EProfileList(std::string("Failed while calling ") + call + " in \"list_profiles\".");
}

void ShowMessage(const std::string& text) {
  cvplatform::ui::Application().MessageBox(text, kCaption, cvplatform::ui::MessageKind::Information);
}

// Does not save: each caller calls SaveChanges on the folder afterwards.
void DeleteFolderProps(IMAPIProp* folder) {
  for (const char* name : kFolderProps) delete_named_string_prop(folder, name);
}

}  // namespace

void list_profiles(std::vector<std::string>& list) {
  ComPtr<IProfAdmin> admin;
  if (FAILED(MAPIAdminProfiles(0, admin.put())) || !admin) Fatal("MAPIAdminProfiles");
  ComPtr<IMAPITable> table;
  if (FAILED(admin->GetProfileTable(0, table.put())) || !table) Fatal("GetProfileTable");
  MapiBuffer<SPropTagArray> columns;
  if (FAILED(MAPIAllocateBuffer(CbNewSPropTagArray(2), reinterpret_cast<LPVOID*>(columns.put())))) Fatal("MAPIAllocateBuffer");
  columns->cValues = 2;
  // The order here fixes the index in each row: lpProps[0] is the default flag, lpProps[1] the
  // name read below.
  columns->aulPropTag[0] = PR_DEFAULT_PROFILE;
  columns->aulPropTag[1] = PR_DISPLAY_NAME;
  if (FAILED(table->SetColumns(columns.get(), 0))) Fatal("SetColumns");
  RowSetPtr rows;
  if (FAILED(HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, rows.put()))) Fatal("HrQueryAllRows");
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue& name = rows->aRow[i].lpProps[1];
    // MAPI reports a column it cannot deliver with an error type in the tag, so the type is tested
    // before the union is read. Such a row adds no name.
    if (PROP_TYPE(name.ulPropTag) == PT_STRING8 && name.Value.lpszA) list.emplace_back(name.Value.lpszA);
  }
  if (rows->cRows == 0) throw EProfileList("You need atleast one profile. Please create one and restart.");
  rows.reset();
  // release() gives up ownership first, so the wrapper does not free the buffer a second time.
  if (FAILED(MAPIFreeBuffer(columns.release()))) Fatal("MAPIFreeBuffer2");
}

// Each row counts as left until its deletion succeeds, so a message that does not open, carries no
// mark or refuses deletion stays in the count. With five rows, three of them marked and one of
// those refusing, the result is 3. CleanSubfolders relies on it to decide whether the folder may
// go.
size_t delete_objectid_messages(IMAPIFolder* folder, bool directory_entries) {
  ComPtr<IMAPITable> table;
  if (!folder || FAILED(folder->GetContentsTable(0, table.put())) || !table) return 0;
  RowSetPtr rows;
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  // All rows are fetched before the first deletion, so deleting does not shift the rows being
  // walked.
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                            rows.put())))
    return 0;
  size_t left = 0;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    ++left;
    const SPropValue& id = rows->aRow[i].lpProps[0];
    if (id.ulPropTag != PR_ENTRYID) continue;
    ComPtr<IUnknown> unknown;
    ULONG type = 0;
    if (FAILED(folder->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb), nullptr,
                                 MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS, &type, unknown.put())))
      continue;
    auto message = unknown.As<IMessage>(IID_IMessage);
    if (!message) continue;
    std::string objectid, uid;
    get_named_string(message.get(), NamedProps::kObjectId, objectid);
    // uid stays empty unless directory entries are wanted, so otherwise the test below depends on
    // objectid alone.
    if (directory_entries) get_named_string(message.get(), NamedProps::kUid, uid);
    if (objectid.empty() && uid.empty()) continue;
    // The message was opened only to read its marks. Both references are dropped before the folder
    // deletes it by entry ID, so this loop no longer holds it open.
    message.reset();
    unknown.reset();
    // Copies only the size and the pointer: the bytes still belong to rows, which outlives the
    // call.
    SBinary entry = id.Value.bin;
    ENTRYLIST list{1, &entry};
    if (SUCCEEDED(folder->DeleteMessages(&list, 0, nullptr, MESSAGE_DIALOG))) --left;
  }
  return left;
}

TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("Form1");
  setWindowTitle(kCaption);
  setFixedSize(362, 138);
  setAutoFillBackground(true);
  QPalette silver = palette();
  silver.setColor(QPalette::Window, QColor(0xC0, 0xC0, 0xC0));
  setPalette(silver);

  Label1 = new QLabel(kExplanation, this);
  Label1->setObjectName("Label1");
  Label1->setGeometry(8, 8, 344, 56);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont arial("Arial");
  arial.setPixelSize(11);
  Label1->setFont(arial);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(8, 72, 345, 33);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setSizeGripEnabled(false);
  // There is no layout, so the bar is placed by hand on the bottom edge: 138 - 19 puts it at y =
  // 119.
  StatusBar1->setGeometry(0, 138 - 19, 362, 19);
  const int widths[] = {150, 50};
  for (int i = 0; i < 2; ++i) {
    panels_[i] = new QLabel(StatusBar1);
    panels_[i]->setObjectName(QString("Panel%1").arg(i));
    panels_[i]->setFixedWidth(widths[i]);
    panels_[i]->setFrameShape(QFrame::Panel);
    panels_[i]->setFrameShadow(QFrame::Sunken);
    StatusBar1->addWidget(panels_[i]);
  }
  // Comes last because the translation works on the widgets, which must exist by then.
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() { cvplatform::ui::TranslateWidgets(this, TranslateText); }

// The base class handles the activation first. FormActivate then does the whole clean-up before
// this call returns.
bool TForm1::event(QEvent* e) {
  bool handled = QWidget::event(e);
  if (e->type() == QEvent::WindowActivate) FormActivate();
  return handled;
}

void TForm1::FormActivate() {
  // Message boxes and regained focus activate the window again while the
  // run goes on: it runs once.
  if (started_) return;
  // Set before the run and not after it, since CleanProfiles shows message boxes and processes
  // events, either of which can lead back here.
  started_ = true;
  CleanProfiles();
  close();
  // main connects this signal queued, so the program quits from the event loop and not from inside
  // this call.
  emit Finished();
}

QString TForm1::PanelText(int panel) const { return panels_[panel]->text(); }

void TForm1::SetPanel(int panel, const QString& text) { panels_[panel]->setText(text); }

// The cast is needed because MAPILogonEx takes a non-const string. The result goes back unjudged,
// and CleanProfiles also treats success without a session as a failure.
HRESULT TForm1::LogonProfile(const std::string& profile, ComPtr<IMAPISession>& session) {
  return MAPILogonEx(0, const_cast<LPSTR>(profile.c_str()), nullptr, MAPI_EXTENDED | MAPI_ALLOW_OTHERS | MAPI_NO_MAIL,
                     session.put());
}

void TForm1::CleanProfiles() {
  MAPIINIT_0 init{0, 0};
  HRESULT hr = MAPIInitialize(&init);
  SetPanel(0, "Calling MapiInitialize ...");
  ComPtr<IMAPISession> session;
  if (SUCCEEDED(hr)) {
    try {
      std::vector<std::string> profiles;
      list_profiles(profiles);
      ProgressBar1->setRange(0, static_cast<int>(profiles.size()));
      for (size_t i = 0; i < profiles.size(); ++i) {
        const std::string& name = profiles[i];
        // Moves when a profile begins, not when it is done: with three profiles the bar shows 1, 2
        // and 3 of 3, and is full while the last one is still being cleaned.
        ProgressBar1->setValue(static_cast<int>(i + 1));
        SetPanel(0, QString::fromStdString(name));
        session.reset();
        hr = LogonProfile(name, session);
        SetPanel(1, "MAPILogonEx");
        // A profile that refuses the logon is reported and passed over. The others are still
        // cleaned and the exit code stays 0.
        if (FAILED(hr) || !session) {
          ShowMessage("MAPILogonEX failed on " + name);
          continue;
        }
        // The store lives only inside this statement, so it is released before the Logoff below.
        // If no default store opens, the profile is logged off without a message.
        if (ComPtr<IMsgStore> store = open_default_store(session.get())) CleanStore(store.get());
        if (FAILED(session->Logoff(0, 0, 0))) ShowMessage("Failed on logoff on " + name);
      }
    } catch (const EProfileList& e) {
      cvplatform::ui::Application().MessageBox(e.what(), kCaption, cvplatform::ui::MessageKind::Error);
      cvplatform::ui::Application().Terminate();
      // main returns the larger of the loop's result and this value, so 1 prevails over a normal
      // end with 0.
      exit_code_ = 1;
    } catch (...) {
      // Any other error ends the run without a message.
    }
  }
  // CleanStore resets these two itself, but an exception thrown in it skips that. MAPI objects
  // have to be released before MAPIUninitialize.
  FOutboxFolder.reset();
  FDeletedItemsFolder.reset();
  session.reset();
  MAPIUninitialize();
}

void TForm1::CleanStore(IMsgStore* store) {
  ComPtr<IMAPIFolder> ipm = open_ipm_subtree(store);
  ComPtr<IMAPIFolder> defaults[] = {open_default_folder(PR_IPM_CONTACT_ENTRYID, store),
                                    open_default_folder(PR_IPM_TASK_ENTRYID, store),
                                    open_default_folder(PR_IPM_APPOINTMENT_ENTRYID, store)};
  open_outbox(store, FOutboxFolder);
  open_wastebasket(store, FDeletedItemsFolder);
  // The root of the subtree loses only its properties; messages lying directly in it are not
  // looked at.
  if (ipm) {
    DeleteFolderProps(ipm.get());
    ipm->SaveChanges(KEEP_OPEN_READWRITE);
  }
  for (auto& folder : defaults) {
    if (!folder) continue;
    DeleteFolderProps(folder.get());
    delete_objectid_messages(folder.get());
    folder->SaveChanges(KEEP_OPEN_READWRITE);
  }
  // Must follow the loop above. The walk meets the default folders again where they lie below the
  // IPM subtree, and with objectid already removed they count as the user's. Otherwise an empty
  // synchronised task folder could be deleted as one of the add-in's.
  if (ipm) CleanFolderTree(store, ipm.get());
  FOutboxFolder.reset();
  FDeletedItemsFolder.reset();
}

void TForm1::CleanFolderTree(IMsgStore* store, IMAPIFolder* folder) { CleanSubfolders(store, folder, false); }

namespace {

// The name, or its translation, is one of these.
bool NamedAs(const std::string& name, std::initializer_list<const char*> english) {
  for (const char* e : english) {
    if (name == e || name == TranslateText(e)) return true;
  }
  return false;
}

// Neither items nor subfolders are left in the folder.
bool IsEmptyFolder(IMAPIFolder* folder, size_t items_left) {
  // PR_SUBFOLDERS is read afresh from the folder, because the hierarchy row was fetched before the
  // subfolders were cleaned. If it cannot be read, the folder counts as not empty and stays.
  if (items_left > 0) return false;
  MapiBuffer<SPropValue> subfolders;
  return get_prop(folder, PR_SUBFOLDERS, subfolders) && subfolders->ulPropTag == PR_SUBFOLDERS &&
         !subfolders->Value.b;
}

}  // namespace

// Works from the bottom up: a child's items and subfolders are dealt with before the child itself
// is judged. A hierarchy that cannot be read ends only this level, and the caller goes on with the
// next sibling.
void TForm1::CleanSubfolders(IMsgStore* store, IMAPIFolder* folder, bool in_system_tree) {
  ComPtr<IUnknown> unknown;
  if (FAILED(folder->OpenProperty(PR_CONTAINER_HIERARCHY, &IID_IMAPITable, 0, 0, unknown.put()))) return;
  auto table = unknown.As<IMAPITable>(IID_IMAPITable);
  if (!table) return;
  // The row indexes below follow this order: 0 is the entry ID, 1 the subfolder flag, 2 the name.
  SizedSPropTagArray(3, columns) = {3, {PR_ENTRYID, PR_SUBFOLDERS, PR_DISPLAY_NAME}};
  RowSetPtr rows;
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0,
                            rows.put())))
    return;
  const std::string outbox = FOutboxFolder ? get_entryid_hex(FOutboxFolder.get()) : std::string();
  const std::string deleted = FDeletedItemsFolder ? get_entryid_hex(FDeletedItemsFolder.get()) : std::string();

  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* row = rows->aRow[i].lpProps;
    if (row[0].ulPropTag != PR_ENTRYID) continue;
    ComPtr<IUnknown> opened;
    ULONG type = 0;
    if (FAILED(folder->OpenEntry(row[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(row[0].Value.bin.lpb), nullptr,
                                 MAPI_MODIFY | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS, &type, opened.put())))
      continue;
    auto child = opened.As<IMAPIFolder>(IID_IMAPIFolder);
    if (!child) continue;
    // Read from the opened folder, as for outbox and deleted, and not from the row: a hierarchy
    // table may supply short-term entry IDs, which would not match as text.
    const std::string hex = get_entryid_hex(child.get());
    if ((!outbox.empty() && hex == outbox) || (!deleted.empty() && hex == deleted)) continue;
    std::string container_class;
    get_string_prop(child.get(), PR_CONTAINER_CLASS, container_class);
    // Skips the whole branch, since nothing below this folder is visited either.
    if (container_class.empty()) continue;

    std::string objectid;
    get_named_string(child.get(), NamedProps::kObjectId, objectid);
    const std::string name =
        PROP_TYPE(row[2].ulPropTag) == PT_STRING8 && row[2].Value.lpszA ? row[2].Value.lpszA : std::string();
    // The add-in's folders: the synchronised ones, the "CV System Folders"
    // tree and the address books the directory load makes in it.
    const bool system_root = NamedAs(name, {kSystemFoldersName});
    const bool in_system = in_system_tree || system_root;
    // The address book names count only inside the system tree, so a user's folder of the same
    // name elsewhere is not taken for the add-in's.
    const bool add_ins = !objectid.empty() || system_root ||
                         (in_system_tree && NamedAs(name, {kGlobalAddressbookName, kSharedAddressbookName}));
    if (!add_ins) {
      // A folder of the user's stays with its items; synchronised folders
      // below it are cleaned all the same.
      const bool has_subfolders = row[1].ulPropTag == PR_SUBFOLDERS && row[1].Value.b;
      if (has_subfolders) CleanSubfolders(store, child.get(), in_system);
      continue;
    }

    // The run occupies the window's thread, so waiting events are handled here to keep the window
    // painted. An activation among them is stopped by started_.
    cvplatform::ui::Application().ProcessMessages();
    // The add-in's items go (in the system tree also the directory's
    // entries), then its subfolders, each the same way.
    const size_t items_left = delete_objectid_messages(child.get(), in_system);
    CleanSubfolders(store, child.get(), in_system);
    // A folder left empty goes. One that still holds the user's items or
    // folders stays where it is with them, as a folder of the user's: it loses
    // the folder properties of the synchronisation.
    MapiBuffer<SPropValue> parent_id, child_id;
    ComPtr<IUnknown> parent_unknown;
    ComPtr<IMAPIFolder> parent;
    // Evaluation stops at the first failure, and a folder that cannot be deleted then ends like
    // one that is not empty. With two marked messages deleted and the only subfolder gone,
    // items_left is 0, PR_SUBFOLDERS is false and the folder goes. One user message makes
    // items_left 1, and the parent is not even opened.
    if (IsEmptyFolder(child.get(), items_left) && get_prop(child.get(), PR_PARENT_ENTRYID, parent_id) &&
        get_prop(child.get(), PR_ENTRYID, child_id) &&
        SUCCEEDED(store->OpenEntry(parent_id->Value.bin.cb, reinterpret_cast<LPENTRYID>(parent_id->Value.bin.lpb),
                                   nullptr, MAPI_MODIFY | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS, &type,
                                   parent_unknown.put())) &&
        (parent = parent_unknown.As<IMAPIFolder>(IID_IMAPIFolder)) &&
        SUCCEEDED(parent->DeleteFolder(child_id->Value.bin.cb, reinterpret_cast<LPENTRYID>(child_id->Value.bin.lpb),
                                       0, nullptr, DEL_FOLDERS | 0x1)))
      continue;
    // Without objectid a later run takes this folder for the user's and only walks below it,
    // unless its name still marks it.
    DeleteFolderProps(child.get());
    child->SaveChanges(KEEP_OPEN_READWRITE);
  }
}

}  // namespace cvpurge
