// The main dialog as a service an operator can trust: settings that cannot
// work are refused at the start, a database that is not up yet does not keep
// the service from logging in, the status line says what happens, a refused login is acted on, and
// a clean stop leaves no device online in the database.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/server_fixture.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;
class ServiceWatchTest : public ServerTest {
protected:
    // Starts with a database that cannot be opened yet: a file stands where
    // its folder should be, until the test replaces it with a folder.
    void StartWaitingForALateDatabase() {
        home.writeFile("late", "not a folder");
        WriteConfig();
        Open();
        host->TypeText(IDC_CONNECT_STRING, "sqlite:late/vardo.db");
        dlg->SetWaitForDatabase(true);
        PressStart();
    }
};

TEST_F(ServiceWatchTest, PortsThatAreNoPortAreRefusedWithAMessageAndNothingStarts) {
    const std::pair<int, std::string> cases[] = {
        {IDC_TCP_PORT, ""}, {IDC_TCP_PORT, "0"}, {IDC_UDP_PORT, "65536"}, {IDC_UDP_PORT, "99999"}};
    for (const auto& [field, text] : cases) {
        scripted::Reset();
        WriteConfig();
        Open();
        host->TypeText(field, text);
        ClearLog();
        PressStart();
        EXPECT_FALSE(dlg->IsServiceStarted()) << text;
        const std::string problem =
            field == IDC_TCP_PORT
                ? "TCP Port '" + text + "' is no port number (1-65535)"
                : "UDP Port '" + text + "' is no port number (0-65535, 0: no media)";
        ASSERT_EQ(host->MessageBoxes().size(), 1u) << text;
        EXPECT_EQ(host->MessageBoxes()[0].text, problem);
        EXPECT_EQ(ServiceLog(), std::vector<std::string>{"service start failed: " + problem});
        EXPECT_TRUE(LibraryCalls("MyVardoApp_Login").empty()) << text;
        EXPECT_TRUE(host->IsControlEnabled(IDC_CONNECT_STRING));
        CloseAndDestroy();
    }
}

// The box speaks the operator's language; the log stays English for whoever
// reads the journal.
TEST_F(ServiceWatchTest, UnderChineseTheBoxOfABadPortIsChinese) {
    std::ifstream shipped(std::string(VARDO_SOURCE_DIR) + "/app/Language/zh_CN.ini");
    std::stringstream texts;
    texts << shipped.rdbuf();
    home.writeFile("Language/zh_CN.ini", texts.str());
    WriteConfig({{"Language File", "zh_CN"}, {"EventServer_CenterServerTcpPort", "abc"}});
    Open();
    ClearLog();
    PressStart();
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    EXPECT_EQ(host->MessageBoxes()[0].text, "TCP 端口 'abc' 不是端口号 (1-65535)");
    EXPECT_EQ(ServiceLog(),
              std::vector<std::string>{
                  "service start failed: TCP Port 'abc' is no port number (1-65535)"});
}

TEST_F(ServiceWatchTest, TheDatabaseBoxMasksThePasswordAndGivesTheReasonOnItsOwnLine) {
    WriteConfig();
    Open();
    host->TypeText(IDC_CONNECT_STRING,
                   "postgresql://vardo:pw123@127.0.0.1:1/vardo?connect_timeout=2");
    PressStart();
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    const std::string& text = host->MessageBoxes()[0].text;
    const auto lineBreak = text.find('\n');
    ASSERT_NE(lineBreak, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, lineBreak),
              "can't connect database:postgresql://vardo:***@127.0.0.1:1/vardo?connect_timeout=2");
    // The driver's reason, as one line.
    const std::string reason = text.substr(lineBreak + 1);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(text.find("pw123"), std::string::npos);
}

// What the center sends while the database is not up yet is received, kept
// and stored once it is: the service logs in at once.
TEST_F(ServiceWatchTest, AServiceWhoseDatabaseIsLateLogsInAtOnceAndStoresWhatCameMeanwhile) {
    StartWaitingForALateDatabase();
    EXPECT_TRUE(dlg->IsServiceStarted());
    EXPECT_TRUE(host->MessageBoxes().empty());
    EXPECT_EQ(LibraryCalls("MyVardoApp_Login").size(), 1u);
    {
        std::lock_guard lock(logMutex);
        EXPECT_NE(std::find_if(logLines.begin(), logLines.end(),
                               [](const std::string& l) {
                                   return l.starts_with("database not reachable yet") &&
                                          l.find("statements wait in the journal") !=
                                              std::string::npos;
                               }),
                  logLines.end());
    }
    Online({.name = "X7"});
    Online({.name = "Y8"});
    RunFor(1s);
    EXPECT_NE(host->Text(IDC_STATUS_LINE).find("database: unreachable since"), std::string::npos)
        << host->Text(IDC_STATUS_LINE);

    std::filesystem::remove(home.path() + "late");
    home.makeDirectory("late");
    ASSERT_TRUE(WaitForDatabase());
    const auto counters = dlg->GetWorkerCounters();
    EXPECT_GE(counters.executed, 2u);  // X7 and Y8 online, at least
    EXPECT_EQ(counters.executed, counters.queued);
    RunFor(1s);
    EXPECT_NE(host->Text(IDC_STATUS_LINE).find("database: connected"), std::string::npos)
        << host->Text(IDC_STATUS_LINE);
}

TEST_F(ServiceWatchTest, AStopBeforeTheLateDatabaseCameKeepsWhatWaitsForTheNextStart) {
    StartWaitingForALateDatabase();
    ASSERT_TRUE(dlg->IsServiceStarted());
    Online({.name = "X7"});
    host->ClickCloseBox();
    EXPECT_FALSE(dlg->IsServiceStarted());
    const auto log = ServiceLog();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("service stopped:")) << log.back();
    EXPECT_NE(log.back().find("discarded=0"), std::string::npos) << log.back();
    EXPECT_EQ(log.back().find("waiting=0"), std::string::npos) << log.back();
}

TEST_F(ServiceWatchTest, TheStatusLineSaysWhoIsLoggedInWithHowManyDevices) {
    WriteConfig({{"EventServer_UserName", "operator"}});
    Open();
    EXPECT_EQ(host->Text(IDC_STATUS_LINE), "service stopped");
    PressStart();
    Online({"X7"});
    Online({"Y8"});
    Notify(NOTIFY_DEVICE_OFFLINE, Online({"Z9"}));
    ASSERT_TRUE(WaitForDatabase());
    RunFor(1s);
    const std::string line = host->Text(IDC_STATUS_LINE);
    EXPECT_TRUE(
        line.starts_with("center: logged in as operator with 2 devices; database: "
                         "connected; stored "))
        << line;
    EXPECT_TRUE(line.ends_with("dropped 0; recordings: 0")) << line;
    EXPECT_EQ(dlg->StatusText(), line);
}

TEST_F(ServiceWatchTest, RecordingsThatGotNoMediaAreCountedInTheStatusLine) {
    WriteConfig();
    Open();
    PressStart();
    scripted::SetEmptyRecordings(dlg->GetVardoApp(), 3);
    RunFor(1s);
    EXPECT_NE(dlg->StatusText().find("empty recordings: 3"), std::string::npos)
        << dlg->StatusText();
}

TEST_F(ServiceWatchTest, ARefusedLoginIsLoggedAndActedOnOnce) {
    WriteConfig();
    Open();
    std::vector<std::string> refusals;
    dlg->SetOnLoginRefused([&](const std::string& reason) { refusals.push_back(reason); });
    scripted::SetLoginOutcome(scripted::LoginOutcome::Fail);
    PressStart();
    RunFor(3s);
    EXPECT_EQ(refusals, std::vector<std::string>{"login refused by the script"});
    EXPECT_NE(host->Text(IDC_STATUS_LINE).find("center: refused: login refused by the script"),
              std::string::npos);
}

TEST_F(ServiceWatchTest, ABadDurationIsUsedAsAlwaysButWarnedOnceAndShown) {
    WriteConfig({{"EventServer_RecordDuration", "0"}});
    Open();
    PressStart();
    RunFor(3s);
    std::lock_guard lock(logMutex);
    const auto warnings = std::count_if(logLines.begin(), logLines.end(), [](const std::string& l) {
        return l.starts_with("warning: recording duration '0'");
    });
    EXPECT_EQ(warnings, 1);
    EXPECT_NE(host->Text(IDC_STATUS_LINE).find("alarms record about one second"),
              std::string::npos);
}

TEST_F(ServiceWatchTest, ACleanStopStoresTheOfflineEventOfEveryDeviceStillOnline) {
    WriteConfig();
    Open();
    PressStart();
    Online({"A"});
    const HVARDODEV b = Online({"B"});
    Notify(NOTIFY_DEVICE_OFFLINE, b);
    Online({"C"});
    host->ClickCloseBox();
    host->RunUntilIdle();
    EXPECT_EQ(Query("SELECT device_name, event_type_id FROM device_events ORDER BY id"),
              (std::vector<std::string>{"A|6", "B|6", "B|7", "C|6", "A|7", "C|7"}));
    EXPECT_EQ(Query("SELECT count(*) FROM devices WHERE online <> 0"),
              std::vector<std::string>{"0"});
}

TEST_F(ServiceWatchTest, RetentionDeletesOldRecordingsButNotTheOneBeingWritten) {
    WriteConfig({{"EventServer_RecordKeepDays", "2"}, {"EventServer_RecordDuration", "600"}});
    Open();
    PressStart();
    const HVARDODEV dev = Online({"X7"});
    Notify(NOTIFY_ALARM_FIRST, dev);
    const auto channel = scripted::Channel(scripted::ChannelsOf(dev).at(0));
    ASSERT_TRUE(channel && channel->recording);
    // The library writes the file; here it is an old-looking one, as after
    // a clock step, so that only its being written protects it.
    namespace fs = std::filesystem;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 5);
    home.writeFile("EventRecord/old-chn01-20261101-000000.avi", "old");
    fs::last_write_time(home.path() + "EventRecord/old-chn01-20261101-000000.avi", old);
    home.writeFile("EventRecord/new-chn01-20261207-000000.avi", "new");
    std::filesystem::create_directories(fs::path(channel->path).parent_path());
    std::ofstream(channel->path) << "being written";
    fs::last_write_time(channel->path, old);

    RunFor(1s);
    EXPECT_FALSE(fs::exists(home.path() + "EventRecord/old-chn01-20261101-000000.avi"));
    EXPECT_TRUE(fs::exists(home.path() + "EventRecord/new-chn01-20261207-000000.avi"));
    EXPECT_TRUE(fs::exists(channel->path));
    std::lock_guard lock(logMutex);
    EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                            [](const std::string& l) {
                                return l.starts_with("retention: deleted ") &&
                                       l.ends_with(
                                           "old-chn01-20261101-000000.avi (older than 2 "
                                           "days)");
                            }),
              1);
}

}  // namespace
}  // namespace apptest
