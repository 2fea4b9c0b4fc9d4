// Database URLs: their parts, and the configuration errors that never
// quote the URL (it may hold a password).
#include <gtest/gtest.h>

#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/url.hpp"

using namespace tavox::store::client;

TEST(Url, Parts) {
    auto u = Url::parse("PostgreSQL://us%40er:p%3Ass@word@db.example:6543/my%20db?sslmode=verify-full&x=&y");
    ASSERT_TRUE(u) << u.error().describe();
    EXPECT_EQ(u->scheme, "postgresql");
    EXPECT_EQ(u->user, "us@er");
    EXPECT_EQ(u->password, "p:ss@word");  // the last "@" ends the user part
    EXPECT_EQ(u->host, "db.example");
    EXPECT_EQ(u->port, 6543);
    EXPECT_EQ(u->path, "my db");
    ASSERT_EQ(u->query.size(), 3u);
    EXPECT_EQ(u->query[0], std::make_pair(std::string("sslmode"), std::string("verify-full")));
    EXPECT_EQ(u->query[1].second, "");
    EXPECT_EQ(u->query[2].first, "y");

    auto v6 = Url::parse("mysql://[::1]:3307/db");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 3307);

    auto bare = Url::parse("mysql://host");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "host");
    EXPECT_FALSE(bare->port);
    EXPECT_EQ(bare->path, "");
}

TEST(Url, ConfigurationErrorsNameNoSecret) {
    const std::string secret = "s3cr3t-Pa55";
    const char* urls[] = {
        "no scheme s3cr3t-Pa55",
        "postgres//u:s3cr3t-Pa55@host/db",
        "redis://u:s3cr3t-Pa55@host/db",
        "postgres://u:s3cr3t-Pa55@host:99999/db",
        "postgres://u:s3cr3t-Pa55@host:port/db",
        "postgres://u:s3cr3t-Pa55@[::1/db",
        "postgres://u:s3cr3t-Pa55%zz@host/db",
        "postgres://u:s3cr3t-Pa55%00@host/db",
        "postgres://u:s3cr3t-Pa55@host/db?nonsense=1",
        "mysql://u:s3cr3t-Pa55@host/db?ssl-mode=sometimes",
        "mysql://u:s3cr3t-Pa55@host/db?charset=latin1",
        "sqlite://s3cr3t-Pa55.db?mode=rwx",
        "sqlite://s3cr3t-Pa55.db?journal=off",
        "sqlite://?mode=rwc",
    };
    for (auto url : urls) {
        auto got = driver(url);
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(got.error().kind, Kind::configuration) << url;
        EXPECT_EQ(got.error().describe().find(secret), std::string::npos) << got.error().describe();
        EXPECT_FALSE(got.error().describe().empty());
    }
}

TEST(Url, DriversTakeWhatTheyKnow) {
    for (auto url : {"postgres://u:p@h/db?sslmode=require&sslrootcert=/ca.pem&application_name=x",
                     "postgresql://h", "mysql://u:p@h:1/db?ssl-mode=VERIFY_IDENTITY&ssl-ca=/ca.pem&tls-version=TLSv1.3",
                     "mysql://h/db?sslmode=disabled&sslca=/x", "sqlite://a.db", "sqlite:a.db?mode=ro",
                     "sqlite:///tmp/a.db?mode=rwc", "SQLite://:memory:"})
        EXPECT_TRUE(driver(url)) << url;
}

TEST(Url, WithoutHidesEverySecretOccurrence) {
    EXPECT_EQ(without("a pw b pw", "pw"), "a *** b ***");
    EXPECT_EQ(without("pwpw", "pw"), "******");
    EXPECT_EQ(without("nothing", ""), "nothing");
}
