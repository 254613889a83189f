// How the shared ledger's connection string is read: one connection per listed server, and the
// program's defaults added only where the hotel set nothing of its own.
#include "store/ledger/PgConnInfo.h"

#include <gtest/gtest.h>

namespace {

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

} // namespace

TEST(PgConnInfo, EachListedServerGetsAConnectionOfItsOwn) {
    struct TCase {
        std::string Given;
        std::vector<std::string> Shown;
    };
    const TCase Cases[] = {
        {"host=db1 dbname=v", {"db1:5432"}},
        {"host=db1,db2 port=5433 dbname=v", {"db1:5433", "db2:5433"}},
        {"host=db1,db2 port=5433,5434 dbname=v target_session_attrs=read-write",
         {"db1:5433", "db2:5434"}},
        {"hostaddr=10.0.0.5,10.0.0.6 port=5432 dbname=v", {"10.0.0.5:5432", "10.0.0.6:5432"}},
        {"postgresql://u@db1:5433,db2:5434/v", {"db1:5433", "db2:5434"}},
        {"dbname=v", {"localhost:5432"}},
    };
    for (const auto& Case : Cases) {
        const auto Hosts = PgConnInfo::Hosts(Case.Given);
        std::vector<std::string> Shown;
        for (const auto& Host : Hosts) {
            Shown.push_back(Host.Shown);
            EXPECT_FALSE(Has(Host.ConnInfo, ",")) << Host.ConnInfo; // one server only
            EXPECT_TRUE(Has(Host.ConnInfo, "dbname='v'")) << Host.ConnInfo;
        }
        EXPECT_EQ(Shown, Case.Shown) << Case.Given;
    }
    EXPECT_THROW(PgConnInfo::Hosts("host='unclosed"), std::invalid_argument);
}

TEST(PgConnInfo, TheProgramsDefaultsGiveWayToTheHotels) {
    const std::string Plain = PgConnInfo::WithDefaults("host=db1 dbname=v");
    for (const char* Default :
         {"connect_timeout='5'", "keepalives='1'", "tcp_user_timeout='6000'",
          "application_name='velahostra'", "options='-c statement_timeout=5000'"})
        EXPECT_TRUE(Has(Plain, Default)) << Plain;

    const std::string Own = PgConnInfo::WithDefaults(
        "host=db1 connect_timeout=9 application_name=desk7 options='-c search_path=v'");
    EXPECT_TRUE(Has(Own, "connect_timeout='9'")) << Own;
    EXPECT_TRUE(Has(Own, "application_name='desk7'")) << Own;
    EXPECT_TRUE(Has(Own, "options='-c search_path=v -c statement_timeout=5000'")) << Own;
    EXPECT_FALSE(Has(PgConnInfo::WithDefaults("options='-c statement_timeout=100'"), "5000"));

    EXPECT_EQ(PgConnInfo::ConnectSeconds("host=db1"), PgConnInfo::DefaultConnectSeconds);
    EXPECT_EQ(PgConnInfo::ConnectSeconds("connect_timeout=1"), 2); // libpq's least
    EXPECT_EQ(PgConnInfo::ConnectSeconds("connect_timeout=0"), PgConnInfo::DefaultConnectSeconds);
    EXPECT_EQ(PgConnInfo::ConnectSeconds("connect_timeout=12"), 12);
}

TEST(PgConnInfo, OnlyKeywordsThatNameServersFilesAndTimeOutsAreTaken) {
    struct TCase {
        const char* Given;
        const char* Why; // part of the refusal; empty: taken
    };
    const TCase Cases[] = {
        {"host=db1 port=5432 dbname=v user=desk passfile=/etc/velahostra/pgpass", ""},
        {"host=db1,db2 target_session_attrs=read-write sslmode=verify-full "
         "sslrootcert=/etc/velahostra/root.crt sslcert=/x/desk.crt sslkey=/x/desk.key",
         ""},
        {"postgresql://desk@db1/v?sslmode=require&connect_timeout=3", ""},
        {"host=db1 sslmode=require sslkey=/var/lib/velahostra/evil.so:k", "OpenSSL engine"},
        {"host=db1 sslkey=evil.so:k", "OpenSSL engine"},
        {"service=velahostra", "service="},
        {"host=db1 password=x", "password="},
        {"postgresql://desk:Sup3rSecret@db1/v", "password="},
        {"host=db1 sslpassword=x", "sslpassword="},
        {"host=db1 krbsrvname=x", "krbsrvname= is not taken"},
        {"host=db1 gssencmode=prefer", "gssencmode= is not taken"},
        {"host='unclosed", "libpq cannot read"},
    };
    for (const auto& Case : Cases) {
        const std::string Why = PgConnInfo::Refusal(Case.Given);
        if (*Case.Why == 0)
            EXPECT_EQ(Why, "") << Case.Given;
        else
            EXPECT_TRUE(Has(Why, Case.Why)) << Case.Given << ": " << Why;
        EXPECT_FALSE(Has(Why, "Sup3r")) << Why;
    }
}

TEST(PgConnInfo, ALedgerOnThisComputerNeedsNoCertificateOneElsewhereDoes) {
    for (const char* Local :
         {"dbname=v", "host=/run/postgresql dbname=v", "host=127.0.0.1,::1", "hostaddr=127.0.0.2"})
        EXPECT_TRUE(PgConnInfo::OnlyThisComputer(Local)) << Local;
    for (const char* Remote : {"host=db1", "host=127.0.0.1,db2", "hostaddr=10.0.0.5",
                               "host=127.0.0.1.example.net", "host=localhost", "host=128.0.0.1"})
        EXPECT_FALSE(PgConnInfo::OnlyThisComputer(Remote)) << Remote;
    EXPECT_TRUE(PgConnInfo::VerifiesServer("host=db1 sslmode=verify-full"));
    EXPECT_FALSE(PgConnInfo::VerifiesServer("host=db1 sslmode=verify-ca"));
    EXPECT_FALSE(PgConnInfo::VerifiesServer("host=db1"));
}
