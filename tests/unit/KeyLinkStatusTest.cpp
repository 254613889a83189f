#include "handlers/KeyLinkStatus.h"

#include <gtest/gtest.h>

// A second connection on the link's port (a port probe, a PMS reconnecting before its old
// connection ended) ending leaves the link that lives on connected.
TEST(KeyLinkStatusTest, TheLinkIsDownOnlyOnceEveryConnectionHasEnded) {
    TKeyLinkStatus Status;
    Status.Configure("");
    EXPECT_FALSE(Status.Now().Connected);
    Status.Connected("127.0.0.1:1");
    Status.Connected("127.0.0.1:2");
    Status.Disconnected("对方已断开");
    EXPECT_TRUE(Status.Now().Connected);
    Status.Disconnected("对方已断开");
    EXPECT_FALSE(Status.Now().Connected);
    EXPECT_EQ(Status.Now().Why, "对方已断开");
    // A link that cannot be made says so without a connection to end.
    Status.Disconnected("无法连接 pms:5010");
    EXPECT_EQ(Status.Now().Why, "无法连接 pms:5010");
    Status.Connected("pms:5010");
    EXPECT_TRUE(Status.Now().Connected);
    EXPECT_FALSE(Status.Now().Elsewhere);
}

// A desk the hotel's link serves is not a desk whose link is down.
TEST(KeyLinkStatusTest, ADeskTheHotelLinkServesSaysSoRatherThanDisconnected) {
    TKeyLinkStatus Status;
    Status.Configure("");
    Status.ServedElsewhere("酒店钥匙接口 (velahostra-link)");
    const auto Since = Status.Now().Since;
    Status.ServedElsewhere("酒店钥匙接口 (velahostra-link)"); // told again: the same since
    EXPECT_TRUE(Status.Now().Elsewhere);
    EXPECT_FALSE(Status.Now().Connected);
    EXPECT_EQ(Status.Now().Since, Since);
    Status.Disconnected("尚未连接");
    EXPECT_FALSE(Status.Now().Elsewhere);
}
