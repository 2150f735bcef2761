// The debug viewer's window: filing lines by tag, "Clear", "Save to File",
// the channel it receives on, and the add-in's start-up lines arriving in it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPixmap>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Unit_debugging.h"
#include "fake_application.h"
#include "platform/ipc/ipc.h"
#include "qt_app.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/temp_runtime_dir.h"
#include "tools/viewer/TForm1.h"

namespace fs = std::filesystem;
using cvtrace::TForm1;

namespace {

const fs::path kBinary = fs::path(CVLINK_BINARY_DIR);

std::vector<std::string> Lines(const TForm1& form, int box) {
  std::vector<std::string> out;
  QListWidget* b = form.ListBox(box);
  for (int i = 0; i < b->count(); ++i) out.push_back(b->item(i)->text().toStdString());
  return out;
}

// Lets the window handle its events until pred holds or ms have passed.
template <class Pred>
bool PumpUntil(Pred pred, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return pred();
}

// Runs the test in a fresh current folder (where "debug.log" is written).
class InTempDir {
 public:
  InTempDir() {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("cvtrace-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  ~InTempDir() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  std::string Read(const char* name = "debug.log") const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path old_, dir_;
};

TEST(Viewer, FilesEachLineByTheFirstTagInTheFixedOrder) {
  cvtest::QtApp();
  TForm1 form(nullptr);
  // Boxes 2..10 but 5 start with one empty line; 1 and 5 start empty.
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(form.ListBox(n)->count(), (n == 1 || n == 5) ? 0 : 1) << n;

  struct Case {
    std::string line;
    int box;
  } cases[] = {
      {"12:00:00 no tag at all", 1},
      {"12:00:01 [rfld] folder answer", 4},
      {"12:00:02 [sfld] sent", 5},
      {"12:00:03 [rmsg] fetch", 2},
      {"12:00:04 [smsg] dispatch", 8},
      {"12:00:05 [ipm.appointment] series", 3},
      {"12:00:06 [satt] upload", 10},
      {"12:00:07 [ipm.task] task", 6},
      {"12:00:08 [ratt] download", 9},
      {"12:00:09 [ipm.contact] contact", 7},
      {"12:00:10 [rmsg] [ipm.task] both tags", 6},     // [ipm.task] is looked for before [rmsg]
      {"12:00:11 [RMSG] upper case", 1},               // letter case counts
      {"12:00:12 answer for [smsg] mid-line", 8},      // a tag anywhere counts
      {"12:00:13 [ipm.contact][ipm.appointment]", 3},  // appointments first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int before = form.ListBox(c.box)->count();
    form.WMCopyData(c.line);
    ASSERT_EQ(form.ListBox(c.box)->count(), before + 1);
    EXPECT_EQ(form.ListBox(c.box)->item(before)->text().toStdString(), c.line);
    EXPECT_EQ(form.ListBox(c.box)->currentRow(), before);  // selected, so the box scrolls to it
  }
}

TEST(Viewer, ReceiveBufferCutsAt255CharactersAndAtTheZeroByte) {
  cvtest::QtApp();
  TForm1 form(nullptr);
  form.WMCopyData(std::string(300, 'x'));
  form.WMCopyData(std::string("before zero\0after", 17));
  // A cut never splits a character: 254 bytes and a two-byte letter.
  form.WMCopyData(std::string(254, 'y') + "\xc3\xa4" + "tail");
  auto lines = Lines(form, 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(255, 'x'));
  EXPECT_EQ(lines[1], "before zero");
  EXPECT_EQ(lines[2], std::string(254, 'y'));
}

TEST(Viewer, ClearEmptiesEveryBoxAndSaveAppendsTheBoxesInTheirOrder) {
  cvtest::QtApp();
  InTempDir tmp;
  TForm1 form(nullptr);
  // Saving right after start writes the boxes' empty first lines as empty lines.
  form.Button2Click();
  const std::string dashes(86, '-');
  const std::string first = "\r\n" + dashes + "\r\n[GLOBAL]\r\n\r\n" +
                            "\r\n[RFLD]\r\n\r\n\r\n"
                            "\r\n[SFLD]\r\n\r\n"
                            "\r\n[RMSG]\r\n\r\n\r\n"
                            "\r\n[SMSG]\r\n\r\n\r\n"
                            "\r\n[IPM.A]\r\n\r\n\r\n"
                            "\r\n[IPM.T]\r\n\r\n\r\n"
                            "\r\n[IPM.C]\r\n\r\n\r\n"
                            "\r\n[SATT]\r\n\r\n\r\n"
                            "\r\n[RATT]\r\n\r\n\r\n";
  EXPECT_EQ(tmp.Read(), first);

  form.Button1Click();
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(form.ListBox(n)->count(), 0) << n;
  form.WMCopyData("g1");
  form.WMCopyData("g2");
  form.WMCopyData("[ratt] r");
  form.WMCopyData("[ipm.contact] c");
  form.Button2Click();
  // The second save appends the whole content again after the first.
  const std::string second = "\r\n" + dashes + "\r\n[GLOBAL]\r\n\r\ng1\r\ng2\r\n" +
                             "\r\n[RFLD]\r\n\r\n"
                             "\r\n[SFLD]\r\n\r\n"
                             "\r\n[RMSG]\r\n\r\n"
                             "\r\n[SMSG]\r\n\r\n"
                             "\r\n[IPM.A]\r\n\r\n"
                             "\r\n[IPM.T]\r\n\r\n"
                             "\r\n[IPM.C]\r\n\r\n[ipm.contact] c\r\n"
                             "\r\n[SATT]\r\n\r\n"
                             "\r\n[RATT]\r\n\r\n[ratt] r\r\n";
  EXPECT_EQ(tmp.Read(), first + second);
  EXPECT_EQ(Lines(form, 1), (std::vector<std::string>{"g1", "g2"}));  // saving changes no box
}

TEST(Viewer, ASaveThatCannotWriteShowsTheErrorAndLeavesTheBoxes) {
  cvtest::QtApp();
  cvtest::FakeApplication app;
  struct Case {
    const char* what;
    int error;
  } cases[] = {{"a folder in the way", EISDIR}, {"a full device", ENOSPC}, {"the file size limit mid-save", EFBIG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InTempDir tmp;
    if (c.error == EISDIR) fs::create_directory("debug.log");
    if (c.error == ENOSPC) fs::create_symlink("/dev/full", "debug.log");
    TForm1 form(nullptr);
    form.WMCopyData("kept");
    // A save that worked, then one that stops after 40 more bytes.
    std::string before;
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    if (c.error == EFBIG) {
      form.Button2Click();
      before = tmp.Read();
      rlimit limit = old_limit;
      limit.rlim_cur = before.size() + 40;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    app.boxes.clear();
    form.Button2Click();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_EQ(app.boxes.size(), 1u);
    EXPECT_EQ(app.boxes[0].rfind("I/O error " + std::to_string(c.error) + ": ", 0), 0u) << app.boxes[0];
    EXPECT_EQ(Lines(form, 1), std::vector<std::string>{"kept"});
    if (c.error == EFBIG) {
      // What was written before the error stays in the file.
      const std::string after = tmp.Read();
      EXPECT_EQ(after.size(), before.size() + 40);
      EXPECT_EQ(after, before + before.substr(0, 40));
    }
  }
}

class ViewerChannel : public ::testing::Test {
 protected:
  cvtest::TempRuntimeDir run_;
};

TEST_F(ViewerChannel, LinesArriveInOrderAndASecondViewerLeavesTheChannelAlone) {
  cvtest::QtApp();
  auto window = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(window);
  TForm1 form(std::move(window));

  // A second viewer says so and ends; the first keeps its channel.
  std::string log = (fs::temp_directory_path() / ("cvtrace-second-" + std::to_string(::getpid()))).string();
  int status = cvtest::RunProgram({(kBinary / "tools" / "cvtrace").string()}, log);
  EXPECT_EQ(status, 1);
  std::ifstream in(log);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  fs::remove(log);
  EXPECT_NE(said.find("A debug viewer is already running."), std::string::npos) << said;

  auto sender = cvplatform::ipc::Target::Find(kDebugViewerCaption);
  ASSERT_TRUE(sender);
  for (int i = 0; i < 30; ++i) {
    std::string line = "[rmsg] line " + std::to_string(i);
    ASSERT_TRUE(sender->Send(cvplatform::ipc::WM_COPYDATA, 0, line.c_str(), static_cast<uint32_t>(line.size() + 1)));
    if (i % 8 == 7) QCoreApplication::processEvents();  // the receiving queue is short
  }
  ASSERT_TRUE(PumpUntil([&] { return form.ListBox(2)->count() == 31; }));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Lines(form, 2)[i + 1], "[rmsg] line " + std::to_string(i));
}

TEST_F(ViewerChannel, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  cvtest::QtApp();
  auto window = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(window);
  TForm1 form(std::move(window));
  // The child finds the window as this user, then becomes another one; the
  // credentials of each datagram are those of its sender at send time.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto target = cvplatform::ipc::Target::Find(kDebugViewerCaption);
    if (!target || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const char line[] = "from another user";
    ::_exit(target->Send(cvplatform::ipc::WM_COPYDATA, 0, line, sizeof line) ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto sender = cvplatform::ipc::Target::Find(kDebugViewerCaption);
  const char mine[] = "from this user";
  ASSERT_TRUE(sender->Send(cvplatform::ipc::WM_COPYDATA, 0, mine, sizeof mine));
  ASSERT_TRUE(PumpUntil([&] { return form.ListBox(1)->count() == 1; }));
  EXPECT_EQ(Lines(form, 1), std::vector<std::string>{"from this user"});
}

class ViewerWithHost : public ::testing::Test {
 protected:
  cvtest::TempHome home_;
  cvtest::TempRuntimeDir run_;
};

TEST_F(ViewerWithHost, TheAddInsStartUpLinesLandInTheirBoxesInOrder) {
  cvtest::QtApp();
  auto window = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(window);
  TForm1 form(std::move(window));

  fs::path script = home_.dir() / "viewer.cvs";
  std::ofstream(script) << "setting username alice\nsetting password pw\nsetting cvip http://127.0.0.1:9\n"
                           "start\nexplorer\nfolder Contacts\nwait 300\nquit\n";
  setenv("TZ", "Europe/Berlin", 1);
  cvtest::ChildProcess host({(kBinary / "host" / "cvhost").string(), "--headless", script.string()});
  unsetenv("TZ");
  // The window keeps receiving while the host runs.
  ASSERT_TRUE(PumpUntil([&] { return !host.Running(); }, 60000));
  PumpUntil([] { return false; }, 200);

  auto global = Lines(form, 1);
  std::vector<std::string> texts;
  for (const auto& l : global) texts.push_back(l.size() > 9 ? l.substr(9) : l);
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
            (std::vector<std::string>{"Enable debug logging.", "Here we go! Starting now.",
                                      "Working with timezone: W. Europe Standard Time",
                                      "Working with outlook version: 11.0.5608"}));
  // Each line carries the time of day in front.
  EXPECT_EQ(global[0][2], ':');
  EXPECT_EQ(global[0][5], ':');
  // The folder click's line is filed under "recv folder", not "Global".
  const std::string clicked = "[rfld] - Clicked on folder=\"Contacts\"";
  auto has = [&](int box) {
    for (const auto& l : Lines(form, box))
      if (l.size() > 9 && l.substr(9) == clicked) return true;
    return false;
  };
  EXPECT_TRUE(has(4));
  EXPECT_FALSE(has(1));

  // A picture of the window with lines in several boxes.
  form.WMCopyData("12:00:00 [rfld] Folders received: 12");
  form.WMCopyData("12:00:01 [ipm.contact] Contact saved: Anna Berg");
  form.WMCopyData("12:00:02 [ipm.appointment] Series written: Team meeting");
  form.WMCopyData("12:00:03 [smsg] Block of 3 contacts sent");
  form.show();
  QCoreApplication::processEvents();
  fs::path shots = kBinary / "screenshots";
  fs::create_directories(shots);
  EXPECT_TRUE(form.grab().save(QString::fromStdString((shots / "cvtrace.png").string())));
}

}  // namespace
