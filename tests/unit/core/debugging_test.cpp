/*
 * Checks how debug lines are built, cut and delivered to a viewer window, and how a status box on
 * a command bar shows progress and request failures. The channel tests create a window under the
 * viewer's caption, look it up, and then read from it what debug_write sends. The box tests write
 * through the process-wide StatusCombo and read the result back from snapshots of a host-side
 * model. Lookup result, box and stop flag outlive a single test, so the fixtures put them back
 * afterwards.
 */
#include "core/Unit_debugging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "core/TWininet.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/alert_lines.h"
#include "platform/common/clock.h"
#include "platform/host/object_model.h"
#include "support/temp_runtime_dir.h"

using namespace std::chrono_literals;

namespace {

// Time and blank take 9 bytes, which leaves 241 for the text. With 240 letters and a two-byte
// character the line would have 251 bytes; a cut at 250 would keep half of that character, so the
// line ends at 249.
TEST(DebugLine, CutsAt250BytesOnACharacterBoundary) {
  struct Case {
    std::string text;
    size_t expected_size;
  } cases[] = {
      {std::string(246, 'a'), 250},  // 8 + 1 + 246 = 255: cut
      {std::string(241, 'a'), 250},  // exactly 250: whole
      {"", 9},                       // time and blank only
      // "é" is two bytes: the cut would split the last one, so it goes whole.
      {std::string(240, 'a') + "é", 249},
  };
  for (const auto& c : cases) {
    std::string line = build_debug_line("12:34:56", c.text);
    EXPECT_EQ(line.size(), c.expected_size);
    EXPECT_EQ(line.substr(0, 9), "12:34:56 ");
  }
  EXPECT_EQ(build_debug_line("12:34:56", ""), "12:34:56 ");
  EXPECT_TRUE(std::regex_match(debug_time_of_day(), std::regex(R"(\d\d:\d\d:\d\d)")));
}

class DebugChannel : public ::testing::Test {
 protected:
  // The lookup is made once and its result is kept, so without this a later test would go on with
  // the viewer, or the lack of one, found here.
  void TearDown() override { forget_debug_viewer(); }
  cvtest::TempRuntimeDir run_;
};

TEST_F(DebugChannel, AViewerReceivesTimeStampedZeroTerminatedLines) {
  // The window has to exist before the lookup, because a lookup that finds nothing is not repeated
  // by later writes.
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(find_debug_viewer());
  debug_write("[rmsg] first");
  debug_write(std::string(300, 'x'));
  auto m = viewer->Receive(1000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg, cvplatform::ipc::WM_COPYDATA);
  EXPECT_EQ(m->dwData, 0u);
  ASSERT_FALSE(m->data.empty());
  EXPECT_EQ(m->data.back(), '\0');
  // The terminating zero is part of the received data and is taken off before the match.
  EXPECT_TRUE(std::regex_match(m->data.substr(0, m->data.size() - 1), std::regex(R"(\d\d:\d\d:\d\d \[rmsg\] first)")));
  auto cut = viewer->Receive(1000ms);
  ASSERT_TRUE(cut);
  // Time, blank and 300 letters exceed the limit, so the line is cut to kDebugLineMax; the one
  // byte more is the terminating zero.
  EXPECT_EQ(cut->data.size(), kDebugLineMax + 1);
}

TEST_F(DebugChannel, WithoutAViewerNothingIsSentAndALaterViewerIsNotFound) {
  EXPECT_FALSE(find_debug_viewer());
  EXPECT_FALSE(DebugEnabled);
  debug_write("nobody listens");
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(viewer);
  debug_write("still nobody");  // the lookup is made once
  EXPECT_FALSE(viewer->Receive(50ms));
}

class DebugChannelConcurrency : public DebugChannel {};

TEST_F(DebugChannelConcurrency, LinesStayWholeFromManyThreads) {
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(find_debug_viewer());
  // A viewer that falls behind loses lines by design (the add-in never waits
  // long for it); on a slow machine the writers here wait as long as needed,
  // so every line must arrive, and each one whole.
  DebugViewerWindow->SetSendBound(30s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) debug_write("[smsg] thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  std::vector<std::string> lines;
  // The lines are read while the writers still run, since a writer may be waiting for the viewer.
  // Four threads with 25 lines each make 100; 30 s without a line ends the loop, and the count
  // below then reports the loss.
  while (lines.size() < 100) {
    auto m = viewer->Receive(30s);
    if (!m) break;
    lines.push_back(m->data.substr(0, m->data.size() - 1));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines.size(), 100u);
  const std::regex whole(R"(\d\d:\d\d:\d\d \[smsg\] thread \d line \d+)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// The status box on a host-side command bar model.
class StatusBox : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<cvplatform::host::CommandBarsModel>();
    explorer_ = ComPtr<cvplatform::host::Explorer>(new cvplatform::host::Explorer(model_));
    app_ = ComPtr<cvplatform::host::Application>(new cvplatform::host::Application("11.0.5608"));
    app_->SetActiveExplorer(explorer_.get());
    // show_status does nothing while this flag is set, so a value left by another test would make
    // the box look frozen.
    ExtensionStopped = false;
    ASSERT_TRUE(create_status_toolbar(app_.get()));
  }
  void TearDown() override {
    // StatusCombo outlives the fixture, so it is let go here, before the model and the host
    // objects are destroyed.
    StatusCombo.reset();
    ExtensionStopped = false;
  }
  cvplatform::host::ControlState Box() { return model_->Snapshot().at(0).controls.at(0); }
  // list_index counts from 1, so index 3 reads list[2]; an index below 1 means that no entry is
  // selected and gives an empty text.
  std::string Shown() {
    auto c = Box();
    return c.list_index >= 1 ? c.list[c.list_index - 1] : "";
  }
  std::shared_ptr<cvplatform::host::CommandBarsModel> model_;
  ComPtr<cvplatform::host::Explorer> explorer_;
  ComPtr<cvplatform::host::Application> app_;
};

TEST_F(StatusBox, TheToolbarCarriesADisabledBoxWithFiveEntries) {
  auto bars = model_->Snapshot();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].name, "CV");
  EXPECT_EQ(bars[0].position, msoBarTop);
  EXPECT_TRUE(bars[0].visible);
  EXPECT_TRUE(bars[0].temporary);
  auto box = Box();
  EXPECT_EQ(box.type, msoControlComboBox);
  EXPECT_TRUE(box.begin_group);
  EXPECT_FALSE(box.enabled);
  EXPECT_EQ(box.width, 300);
  EXPECT_EQ(box.style, msoComboLabel);
  EXPECT_EQ(box.list, (std::vector<std::string>{"Idle ...", "Sending appointmens ...",
                                                "Retrieving groups/users ... Please wait.",
                                                "Done. Start parsing ...", "Custom"}));
  EXPECT_EQ(box.list_index, 1);
}

TEST_F(StatusBox, SelectsEntriesOnlyWhileDisabledAndNotStopped) {
  show_status(3);
  EXPECT_EQ(Shown(), "Retrieving groups/users ... Please wait.");
  EXPECT_EQ(Box().tooltip, "Retrieving groups/users ... Please wait.");
  EXPECT_FALSE(Box().enabled);

  StatusCombo->put_Enabled(true);  // a box that reads enabled is left alone
  show_status(4);
  // Entry 3 from the first call is still selected, so the call for entry 4 had no effect.
  EXPECT_EQ(Box().list_index, 3);
  // Disabled again, so that the next check depends on the stop flag alone.
  StatusCombo->put_Enabled(false);

  ExtensionStopped = true;
  show_status(1);
  EXPECT_EQ(Box().list_index, 3);
}

TEST_F(StatusBox, FreeTextGoesIntoTheFifthEntryAndStays) {
  show_status(5);
  EXPECT_EQ(Shown(), "Custom");
  show_status_text("Sending 3 contacts");
  EXPECT_EQ(Shown(), "Sending 3 contacts");
  EXPECT_EQ(Box().tooltip, "Sending 3 contacts");
  // Going to entry 1 and back shows that the text replaced "Custom" in the list itself and was not
  // merely displayed.
  show_status(1);
  show_status(5);
  EXPECT_EQ(Shown(), "Sending 3 contacts");
  // Free texts ignore the stop flag and the enabled state.
  ExtensionStopped = true;
  show_status_text("Done");
  EXPECT_EQ(Shown(), "Done");
  EXPECT_FALSE(Box().enabled);
}

TEST_F(StatusBox, FailedRequestsShowTheirCauseOnceUntilTheServerAnswers) {
  // An alert list drops its lines until it is created, and the failure record is shared by the
  // process, so both are made ready before the first step.
  AlertList.Create();
  ResetRequestFailures();
  // With the wall clock pinned, no time passes between the steps except the jump made before step
  // 11.
  cvplatform::WallClockScope pin(cvplatform::FromUnixMs(1767603600000));
  const std::string server = "https://groupware.example/cv";
  struct Step {
    int status;
    const char* shown;
    size_t lines;
  } steps[] = {
      {207, "Idle ...", 0},
      {401, "Login refused by the server", 1},
      {401, "Login refused by the server", 1},  // one line per cause, not per request
      {TWininet::NotSent, "No connection to the server", 2},
      {404, "No connection to the server", 2},  // an answer, but no success: nothing changes
      {0, "No connection to the server", 2},    // no request made
      {503, "The server reports an error", 3},
      {207, "Idle ...", 3},  // the server answers: the status clears
      {TWininet::NotSent, "No connection to the server", 3},  // the same line a moment ago: not again yet
      {200, "Idle ...", 3},
      {TWininet::NotSent, "No connection to the server", 4},  // an hour later it is
      {TWininet::AnswerIncomplete, "No connection to the server", 4},
      {200, "Idle ...", 4},
      {TWininet::AnswerIncomplete, "No connection to the server", 5},  // another line of that cause
      {200, "Idle ...", 5},
  };
  int step_number = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    // Step 9 repeats the line of step 4 with no time gone by and adds nothing. Step 11 sends the
    // same result after kRetellAfterMs, so the line is told again and the count goes from 3 to 4.
    if (++step_number == 11) cvplatform::AdvanceWallClock(std::chrono::milliseconds(kRetellAfterMs));
    RecordRequestResult(step.status, server);
    // The workers' progress texts do not hide a failure.
    show_status(1);
    show_status_text("Done. Resp:" + std::to_string(step.status));
    // After a success the progress text shows as usual; while a failure stands, the box keeps the
    // cause and its tooltip names the server.
    if (std::string(step.shown) == "Idle ...") {
      EXPECT_EQ(Shown(), "Done. Resp:" + std::to_string(step.status));
    } else {
      EXPECT_EQ(Shown(), step.shown);
      EXPECT_NE(Box().tooltip.find(server), std::string::npos) << Box().tooltip;
    }
    EXPECT_FALSE(Box().enabled);
    EXPECT_EQ(AlertList.Lines().size(), step.lines);
  }
  // The five lines come from steps 2, 4, 7, 11 and 14. Step 12 adds none because the same cause is
  // already showing; step 14 brings that result again after a success and does.
  const auto lines = AlertList.Lines();
  EXPECT_THAT(lines[0], testing::EndsWith(": The server " + server +
                                          " refused the user name or password (HTTP 401). Check the password in "
                                          "the settings."));
  EXPECT_THAT(lines[1], testing::HasSubstr("could not be reached (result -1)"));
  EXPECT_THAT(lines[2], testing::HasSubstr("failed on a request (HTTP 503)"));
  EXPECT_THAT(lines[3], testing::HasSubstr("could not be reached (result -1)"));
  EXPECT_THAT(lines[4], testing::HasSubstr("could not be reached (result -4)"));
  ResetRequestFailures();
  AlertList.Free();
}

class StatusBoxConcurrency : public StatusBox {};

TEST_F(StatusBoxConcurrency, WorkersShowStatusWhileTheHostReads) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // The term (i + t) % 4 gives the four threads different entries for the same i and stays
        // within entries 1 to 4; the fifth is reached through the free texts.
        if (i % 2) show_status(1 + (i + t) % 4);
        else show_status_text("text " + std::to_string(i));
      }
    });
  }
  // What is read depends on timing, so it is dropped; the reads are there to run against the
  // writers.
  for (int i = 0; i < 200; ++i) (void)Shown();
  for (auto& w : workers) w.join();
  EXPECT_FALSE(Box().enabled);
}

// Without a box both status calls return quietly, and a null application makes the creation report
// false.
TEST(StatusBoxWithoutToolbar, CallsBeforeTheToolbarExistDoNothing) {
  StatusCombo.reset();
  show_status(2);
  show_status_text("x");
  EXPECT_FALSE(create_status_toolbar(nullptr));
}

}  // namespace
