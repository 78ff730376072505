// Button 1: starting and stopping the service, and the two messages.

#include <sqlite3.h>

#include "tests/app/server_fixture.h"

namespace apptest {
namespace {

using ServiceTest = ServerTest;

constexpr int kSettingFields[] = {IDC_CONNECT_STRING, IDC_CENTER_SERVER, IDC_TCP_PORT,
                                  IDC_UDP_PORT,       IDC_USER_NAME,     IDC_PASSWORD,
                                  IDC_RECORD_DURATION};
constexpr int kAlwaysEnabled[] = {IDC_CHN01,       IDC_CHN02, IDC_CHN03, IDC_CHN04,
                                  IDC_DEVICE_LIST, IDOK,      IDCANCEL};

void ExpectFieldsEnabled(const ui::headless::HeadlessHost& host, bool enabled) {
    for (int id : kSettingFields) {
        EXPECT_EQ(host.IsControlEnabled(id), enabled) << id;
    }
    for (int id : kAlwaysEnabled) {
        EXPECT_TRUE(host.IsControlEnabled(id)) << id;
    }
}

TEST_F(ServiceTest, StartSetsTheCenterServerLogsInAndLocksTheSettings) {
    WriteConfig({{"EventServer_CenterServerTcpPort", "5000"},
                 {"EventServer_CenterServerUdpPort", "5001"},
                 {"EventServer_UserName", "operator"},
                 {"EventServer_Password", "s3cret"}});
    Open();
    const auto app = Handle(dlg->GetVardoApp());
    scripted::ClearCalls();
    PressStart();
    EXPECT_TRUE(dlg->IsServiceStarted());
    EXPECT_EQ(scripted::Calls(),
              (std::vector<std::string>{
                  "MyVardoApp_IsActive(" + app + ")",
                  "MyVardoApp_SetCenterServer(" + app + ", \"center.test\", 5000, 5001)",
                  "MyVardoApp_Login(" + app + ", \"operator\", \"s3cret\")"}));
    ExpectFieldsEnabled(*host, false);
    const auto log = ServiceLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "service started: db=sqlite:vardo.db center=center.test:5000/5001 user=operator");
    EXPECT_TRUE(host->MessageBoxes().empty());
}

TEST_F(ServiceTest, EnterStartsAndStopsLikeButtonOne) {
    WriteConfig();
    Open();
    EXPECT_TRUE(host->PressKey(ui::headless::Key::Enter));
    EXPECT_TRUE(dlg->IsServiceStarted());
    EXPECT_TRUE(host->PressKey(ui::headless::Key::Enter));
    EXPECT_FALSE(dlg->IsServiceStarted());
    ExpectFieldsEnabled(*host, true);
    EXPECT_FALSE(host->IsEnded());  // button 1 never closes the window
}

TEST_F(ServiceTest, StopEmptiesTheListLogsOutAndUnlocksTheSettings) {
    WriteConfig();
    Open();
    PressStart();
    Online({.name = "X7"});
    Online({.name = "Y1"});
    ASSERT_EQ(List().GetItemCount(), 2);
    ASSERT_TRUE(WaitForDatabase());
    ClearLog();
    scripted::ClearCalls();

    PressStart();  // the library is active: this press stops
    EXPECT_FALSE(dlg->IsServiceStarted());
    EXPECT_EQ(List().GetItemCount(), 0);
    EXPECT_TRUE(dlg->GetDevices().empty());
    EXPECT_EQ(dlg->PendingStatements(), 0u);
    ExpectFieldsEnabled(*host, true);
    // Channels are dropped with their records, without a library call.
    EXPECT_EQ(scripted::Calls(),
              (std::vector<std::string>{"MyVardoApp_IsActive(" + Handle(dlg->GetVardoApp()) + ")",
                                        "MyVardoApp_Logout(" + Handle(dlg->GetVardoApp()) + ")"}));
    const auto log = ServiceLog();
    ASSERT_EQ(log.size(), 1u);
    // Two online events, two fixes, and the two offline events of the stop.
    EXPECT_EQ(log[0],
              "service stopped: queued=6 executed=6 rejected=0 dropped=0 retried=0 discarded=0 "
              "waiting=0");
}

TEST_F(ServiceTest, WithOfflineAtStopOffAStopMarksNoDeviceOffline) {
    WriteConfig({{"EventServer_OfflineAtStop", "0"}});
    Open();
    PressStart();
    Online({.name = "X7"});
    ASSERT_TRUE(WaitForDatabase());
    const std::size_t before = dlg->statements.size();
    ClearLog();
    PressStart();  // stops
    EXPECT_EQ(dlg->statements.size(), before);
    for (const std::string& line : ServiceLog()) {
        EXPECT_FALSE(line.starts_with("stopping:")) << line;
    }
}

TEST_F(ServiceTest, ADatabaseThatCannotBeOpenedIsReportedAndNothingStarts) {
    const std::string cases[] = {
        "sqlite:Config.ini/vardo.db",
        "Provider=SQLOLEDB;Server=127.0.0.1;Initial Catalog=VardoPlatform;User ID=sa;"
        "Password=nobe274",
        "postgresql://vardo:pw123@127.0.0.1:1/vardo?connect_timeout=2",
        "",
    };
    for (const auto& connect : cases) {
        scripted::Reset();
        WriteConfig({{"EventServer_ConnectString", "ignored"}});
        Open();
        host->TypeText(IDC_CONNECT_STRING, connect);
        ClearLog();
        PressStart();
        EXPECT_FALSE(dlg->IsServiceStarted()) << connect;
        ASSERT_EQ(host->MessageBoxes().size(), 1u) << connect;
        // The string with its password masked, the driver's reason below it.
        const std::string& text = host->MessageBoxes()[0].text;
        EXPECT_TRUE(text.starts_with("can't connect database:")) << text;
        EXPECT_EQ(text.find("nobe274"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw123"), std::string::npos) << text;
        EXPECT_EQ(host->MessageBoxes()[0].caption, "vardo-event-server");
        EXPECT_EQ(host->MessageBoxes()[0].type, MB_OK | MB_ICONEXCLAMATION);
        EXPECT_TRUE(LibraryCalls("MyVardoApp_Login").empty()) << connect;
        EXPECT_TRUE(LibraryCalls("MyVardoApp_SetCenterServer").empty()) << connect;
        ExpectFieldsEnabled(*host, true);
        // The log never shows a password.
        const auto log = ServiceLog();
        ASSERT_EQ(log.size(), 1u) << connect;
        EXPECT_TRUE(log[0].starts_with("service start failed: can't connect database:"));
        EXPECT_EQ(log[0].find("nobe274"), std::string::npos) << log[0];
        EXPECT_EQ(log[0].find("pw123"), std::string::npos) << log[0];
        CloseAndDestroy();
    }
}

TEST_F(ServiceTest, AWorkerThatCannotStartIsReportedAndTheNextStartReadsTheFieldAgain) {
    WriteConfig();
    Open();
    dlg->failWorkerStart = true;
    PressStart();
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    EXPECT_EQ(host->MessageBoxes()[0].text, "can't create thread!");
    EXPECT_FALSE(dlg->IsServiceStarted());
    EXPECT_TRUE(LibraryCalls("MyVardoApp_Login").empty());
    ExpectFieldsEnabled(*host, true);

    // The connection was not left open: a corrected (here: broken) string
    // is really used by the next start.
    dlg->failWorkerStart = false;
    host->TypeText(IDC_CONNECT_STRING, "sqlite:Config.ini/vardo.db");
    PressStart();
    ASSERT_EQ(host->MessageBoxes().size(), 2u);
    EXPECT_TRUE(host->MessageBoxes()[1].text.starts_with(
        "can't connect database:sqlite:Config.ini/vardo.db\n"))
        << host->MessageBoxes()[1].text;
    EXPECT_FALSE(dlg->IsServiceStarted());
}

TEST_F(ServiceTest, APressWhileTheLoginHangsStopsTheServiceInsteadOfStartingItTwice) {
    WriteConfig();
    scripted::SetLoginOutcome(scripted::LoginOutcome::Pending);
    Open();
    PressStart();
    ASSERT_TRUE(dlg->IsServiceStarted());
    ASSERT_EQ(scripted::Instance(dlg->GetVardoApp())->active, false);

    PressStart();
    EXPECT_FALSE(dlg->IsServiceStarted());
    EXPECT_EQ(scripted::Instance(dlg->GetVardoApp())->logins, 1);
    EXPECT_EQ(scripted::Instance(dlg->GetVardoApp())->logouts, 1);
    ExpectFieldsEnabled(*host, true);

    // The operator corrects the password and starts again.
    scripted::SetLoginOutcome(scripted::LoginOutcome::Succeed);
    host->TypeText(IDC_PASSWORD, "right");
    PressStart();
    EXPECT_TRUE(dlg->IsServiceStarted());
    EXPECT_EQ(scripted::Instance(dlg->GetVardoApp())->password, "right");
    EXPECT_EQ(scripted::Instance(dlg->GetVardoApp())->active, true);
}

TEST_F(ServiceTest, StartStopStartUsesTheConnectionStringThenInTheField) {
    WriteConfig();
    Open();
    PressStart();
    Online({.name = "first"});
    ASSERT_TRUE(WaitForDatabase());
    PressStart();

    host->TypeText(IDC_CONNECT_STRING, "sqlite:second.db");
    PressStart();
    ASSERT_TRUE(dlg->IsServiceStarted());
    const auto second = Online({.name = "second"});
    ASSERT_TRUE(WaitForDatabase());
    EXPECT_EQ(List().GetItemCount(), 1);  // the list began anew
    EXPECT_EQ(scripted::UserData(second), 0u);
    // Online at the first start and offline at its stop.
    EXPECT_EQ(Query("SELECT device_name, event_type_id FROM device_events"),
              (std::vector<std::string>{"first|6", "first|7"}));
    PressStart();
    EXPECT_EQ(dlg->GetWorkerCounters().executed, 3u + 3u);

    sqlite3* raw = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((home.path() + "second.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw, "SELECT device_name FROM device_events", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "second");
    sqlite3_finalize(statement);
    sqlite3_close(raw);
}

TEST_F(ServiceTest, ChannelBoxesStayUsableWhileTheServiceRuns) {
    WriteConfig();
    Open();
    PressStart();
    EXPECT_TRUE(host->PressButton(IDC_CHN04));
    EXPECT_TRUE(host->IsChecked(IDC_CHN04));
    EXPECT_FALSE(host->TypeText(IDC_RECORD_DURATION, "5"));  // locked
    EXPECT_EQ(host->Text(IDC_RECORD_DURATION), "90");
}

}  // namespace
}  // namespace apptest
