// Every form of connection string our backends accept, and the messages that
// carry one, lose their password and nothing else that is needed to read them.

#include "text/password_mask.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* in;
    const char* out;
};

void ExpectMasked(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(text::MaskPasswords(c.in), c.out) << c.in;
    }
}

TEST(MaskPasswords, UrlUserInformation) {
    ExpectMasked({
        {"postgresql://vardo:hunter2@db.example:5432/vardo",
         "postgresql://vardo:***@db.example:5432/vardo"},
        // Characters that end nothing in libpq's reading of the user information.
        {"postgresql://user:S3cr;et@host/db", "postgresql://user:***@host/db"},
        {"postgresql://user:S3cr#et@host/db", "postgresql://user:***@host/db"},
        {"postgresql://user:S3cr?et@host/db", "postgresql://user:***@host/db"},
        {"postgres://user:S3cr et@host", "postgres://user:***@host"},
        // A raw '@' in the password: all of it up to the last '@' goes.
        {"postgresql://user:p@ss@host/db", "postgresql://user:***@host/db"},
        {"postgresql://user:p:w@host", "postgresql://user:***@host"},
        {"postgresql://user:p/w@host/db", "postgresql://user:***@host/db"},
        {"postgresql://db:5432/vardo?application_name=ops@site",
         "postgresql://db:5432/vardo?application_name=ops@site"},
        // No password, no user, a port: nothing to mask.
        {"postgresql://vardo@db/vardo", "postgresql://vardo@db/vardo"},
        {"postgresql://db:5432/vardo", "postgresql://db:5432/vardo"},
        {"postgresql://", "postgresql://"},
        // In a log line, the URL ends where the next field starts.
        {"db=postgresql://u:pw@h center=10.0.0.1:24680/24681 user=a@b",
         "db=postgresql://u:***@h center=10.0.0.1:24680/24681 user=a@b"},
        {"db=postgresql://h center=10.0.0.1:1 user=a@b",
         "db=postgresql://h center=10.0.0.1:1 user=a@b"},
        {"a postgresql://u:x@h/d and postgres://v:y@g",
         "a postgresql://u:***@h/d and postgres://v:***@g"},
    });
}

TEST(MaskPasswords, UrlQueryParameters) {
    ExpectMasked({
        {"postgres://vardo@db/vardo?sslmode=require&password=x1",
         "postgres://vardo@db/vardo?sslmode=require&password=***"},
        {"postgres://db/vardo?password=x1&sslmode=require",
         "postgres://db/vardo?password=***&sslmode=require"},
        // An '&' that starts no parameter is part of the value.
        {"postgres://db/v?password=S3cr&et", "postgres://db/v?password=***"},
        {"postgres://db/v?sslpassword=k&user=u", "postgres://db/v?sslpassword=***&user=u"},
    });
}

TEST(MaskPasswords, LibpqKeyValueText) {
    ExpectMasked({
        {"host=db password=plain dbname=vardo", "host=db password=*** dbname=vardo"},
        {"host=db password=S3cr&et", "host=db password=***"},
        {"host=db password=S3cr;et dbname=v", "host=db password=*** dbname=v"},
        {"password = 'se cret' host=db dbname=vardo", "password = *** host=db dbname=vardo"},
        {"password='it\\'s here' host=db", "password=*** host=db"},
        {"password='it''s here' host=db", "password=*** host=db"},
        {"password=back\\ slash host=db", "password=*** host=db"},
        {"password='unterminated host=db", "password=***"},
        // A blank that does not start another pair does not end the value.
        {"password=S3cr et host=db", "password=*** host=db"},
        {"host=db password=", "host=db password=***"},
        {"host=db sslpassword=keypass", "host=db sslpassword=***"},
    });
}

TEST(MaskPasswords, OdbcAndOleDbPairs) {
    ExpectMasked({
        {"Provider=SQLOLEDB;Server=db;Initial Catalog=VardoPlatform;User ID=sa;Password=nobe274",
         "Provider=SQLOLEDB;Server=db;Initial Catalog=VardoPlatform;User ID=sa;Password=***"},
        {"Password=nobe274;User ID=sa", "Password=***;User ID=sa"},
        {"DSN=site;UID=sa;PWD=s3cret;", "DSN=site;UID=sa;PWD=***;"},
        // Blanks belong to the value.
        {"Provider=SQLOLEDB;Password=S3cr et pass;Server=x",
         "Provider=SQLOLEDB;Password=***;Server=x"},
        {"Password=S3cr et pass", "Password=***"},
        {"PWD=S3cr et", "PWD=***"},
        {"Server=x;pwd = S3cr et ;UID=sa", "Server=x;pwd = ***;UID=sa"},
        // Braces: '}}' stands for '}', ';' inside is part of the value.
        {"Driver={FreeTDS};Pwd={a;b}}c};Server=x", "Driver={FreeTDS};Pwd=***;Server=x"},
        {"DSN=site;Password={a;b}}c};X=1", "DSN=site;Password=***;X=1"},
        {"Driver={FreeTDS};PWD={never closed;Server=x", "Driver={FreeTDS};PWD=***"},
        // OLE DB quotes, doubled inside.
        {"User ID=sa;Password=\"a;\"\"b\";Server=x", "User ID=sa;Password=***;Server=x"},
        {"User ID=sa;Password='a;''b';Server=x", "User ID=sa;Password=***;Server=x"},
        // A ';' that starts no pair is part of the value.
        {"UID=sa;PWD=ab;cd;Server=x", "UID=sa;PWD=***;Server=x"},
        {"Jet OLEDB:Database Password=x y;Mode=1", "Jet OLEDB:Database Password=***;Mode=1"},
        {"driver={PostgreSQL Unicode};pwd=x", "driver={PostgreSQL Unicode};pwd=***"},
    });
}

TEST(MaskPasswords, TextWithoutPasswordsIsUntouched) {
    ExpectMasked({
        {"sqlite:data/vardo.db", "sqlite:data/vardo.db"},
        {"Passwordless=yes;KeyPassword=k", "Passwordless=yes;KeyPassword=k"},
        {"DSN=site;UID=sa", "DSN=site;UID=sa"},
        {"x == y; a=b", "x == y; a=b"},
        {"", ""},
    });
}

TEST(MaskPasswords, MessagesThatQuoteAConnectionString) {
    ExpectMasked({
        {"can't connect database:Provider=SQLOLEDB;User ID=sa;Password=S3cr et",
         "can't connect database:Provider=SQLOLEDB;User ID=sa;Password=***"},
        {"can't connect database:postgresql://u:S3cr;et@h/db",
         "can't connect database:postgresql://u:***@h/db"},
        {"cannot connect through ODBC (Driver=FreeTDS;Server=h;PWD=x;TDS_Version=7.4): timeout",
         "cannot connect through ODBC (Driver=FreeTDS;Server=h;PWD=***;TDS_Version=7.4): timeout"},
    });
}

}  // namespace
