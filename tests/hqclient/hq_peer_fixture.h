// A test service shared by the tests of one program, with the client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hq_test_util.h"
#include "hqsock.h"
#include "peer.h"

namespace hqtest {

class PeerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        peer_ = new TestPeer();
        if (!peer_->Start()) return;
        peer_->PointClientAtPeer();
        HQSockInit(nullptr, nullptr);
    }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(peer_ && peer_->Running()) << "test service did not start";
        ASSERT_TRUE(peer_->Reset());
    }

    // The exact text of the only request the service saw since the last reset ("" when none or several).
    std::string OnlyRequestText() const
    {
        auto reqs = peer_->Requests();
        return reqs.size() == 1 ? reqs[0].raw : std::string("<") + std::to_string(reqs.size()) + " requests>";
    }

    static TestPeer* peer_;
};

inline TestPeer* PeerSuite::peer_ = nullptr;

}  // namespace hqtest
