// The service's log lines never carry a password.

#include "app/service_log.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskSecrets, PasswordsOfEveryConnectionStringFormAreMasked) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Provider=SQLOLEDB;Server=db;Initial Catalog=VardoPlatform;User ID=sa;Password=nobe274",
         "Provider=SQLOLEDB;Server=db;Initial Catalog=VardoPlatform;User ID=sa;Password=***"},
        {"Password=nobe274;User ID=sa", "Password=***;User ID=sa"},
        {"DSN=site;UID=sa;PWD=s3cret;", "DSN=site;UID=sa;PWD=***;"},
        {"Driver={FreeTDS};Pwd={a;b}}c};Server=x", "Driver={FreeTDS};Pwd=***;Server=x"},
        {"password = 'se cret' host=db dbname=vardo", "password =*** host=db dbname=vardo"},
        {"host=db password=plain dbname=vardo", "host=db password=*** dbname=vardo"},
        {"postgresql://vardo:hunter2@db.example:5432/vardo",
         "postgresql://vardo:***@db.example:5432/vardo"},
        {"postgres://vardo@db/vardo?sslmode=require&password=x1",
         "postgres://vardo@db/vardo?sslmode=require&password=***"},
        {"postgresql://db:5432/vardo", "postgresql://db:5432/vardo"},
        {"sqlite:data/vardo.db", "sqlite:data/vardo.db"},
        {"Passwordless=yes;KeyPassword=k", "Passwordless=yes;KeyPassword=k"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::MaskSecrets(c.in), c.out) << c.in;
    }
}

TEST(ServiceLog, LinesSayWhatHappenedWithoutThePassword) {
    EXPECT_EQ(app::StartedLine({"host=db password=x dbname=v", "center", 24680, 24681, "root"}),
              "service started: db=host=db password=*** dbname=v center=center:24680/24681 "
              "user=root");
    EXPECT_EQ(app::StoppedLine({10, 7, 1, 0, 2, 2}),
              "service stopped: queued=10 executed=7 rejected=1 dropped=0 retried=2 discarded=2");
    EXPECT_EQ(app::StartFailedLine("can't connect database:User ID=sa;Password=nobe274",
                                   "login failed for sa (Password=nobe274)"),
              "service start failed: can't connect database:User ID=sa;Password=*** "
              "(login failed for sa (Password=***)");
}

}  // namespace
