/*
 * Pins the result codes to their numbers, names and messages. The first case looks up a literal
 * table, then walks the library's own list and checks it for gaps and duplicates; the second
 * checks that values outside the list get the fallback texts. A new code therefore needs a row in
 * the table here as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kxresult.h"

namespace {

TEST(KXResultCodes, NamesAndValuesMatch) {
    const struct {
        int value;
        const char* name;
    } table[] = {
        {1000, "KX_SVR_RET_OK"},
        {-1, "KX_INVALID_SOCKET"},
        {-10, "KX_ERROR_UNKNOWN_ERROR"},
        {-20, "KX_ERROR_ACCESS"},
        {-90, "KX_ERROR_SSL_CREATE"},
        {-100, "KX_ERROR_LOCAL_ADDRESS"},
        {-150, "KX_ERROR_NETWORK_SENDING"},
        {-160, "KX_ERROR_NETWORK_RECEIVING"},
        {-170, "KX_ERROR_INVALID_REQUEST_VALUE"},
        {-220, "KX_ERROR_FILE_OPEN"},
        {-240, "KX_ERROR_DATA_FILE"},
        {-250, "KX_ERROR_DISK_WRITE"},
        {-270, "KX_ERROR_DIR_ACCESS"},
        {-280, "KX_ERROR_MKDIR"},
        {-290, "KX_ERROR_RMDIR"},
        {-300, "KX_ERROR_CANCELLED"},
        {-310, "KX_ERROR_NOT_INITIALIZED"},
        {-320, "KX_ERROR_VALUE_TOO_LONG"},
        {-331, "JOB_STATUS_CHECKSUM_MISMATCH"},
        {-350, "KX_ERROR_QUOTA_UNKNOWN"},
        {-440, "KX_ERROR_SSL_HANDSHAKE"},
        {-470, "KX_ERROR_SEEK"},
        {-500, "KX_ERROR_SSL_SETUP"},
        {-530, "KX_ERROR_SOCKET"},
        {-540, "JOB_STATUS_EXPIRED"},
        {-560, "KX_ERROR_OUT_OF_DISK"},
        {-580, "KX_ERROR_COMPRESSION"},
        {-590, "KX_ERROR_DECOMPRESSION"},
        {-600, "KX_ERROR_LOGIN_TOO_LARGE"},
        {-610, "KX_ERROR_PACKAGE_TOO_LARGE"},
        {-620, "JOB_STATUS_REPORT_FAILED"},
        {-630, "KX_ERROR_HTTP_STATUS"},
        {-640, "KX_ERROR_HTTP_NOT_SUPPORTED"},
        {-1010, "KX_SVR_RET_NEED_SW_UPGRADE"},
        {-1020, "KX_SVR_RET_DB_FAILED"},
        {-1030, "KX_SVR_RET_PASSWD_ERR"},
        {-1040, "KX_SVR_RET_TASK_BUSY"},
        {-1050, "KX_SVR_RET_AUTO_LOGOFF"},
        {-1060, "KX_SVR_RET_ACCOUNT_EXISTS"},
        {-1070, "KX_ERROR_OUT_OF_QUOTA"},
        {-1080, "KX_SVR_RET_EXCEED_FILESIZE_LIMIT"},
        {-1090, "KX_SVR_RET_EXCEED_SEND_LIMIT"},
    };
    // The rows hold plain numbers rather than the constants, so renumbering a code fails here
    // instead of changing both sides together.
    for (const auto& row : table) EXPECT_STREQ(row.name, KXResultName(row.value)) << row.value;
    // A few constants by name, so a wrong constant fails to match its value.
    EXPECT_EQ(1000, KX_SVR_RET_OK);
    EXPECT_EQ(-530, KX_ERROR_SOCKET);
    EXPECT_EQ(-331, JOB_STATUS_CHECKSUM_MISMATCH);
    EXPECT_EQ(-1070, KX_ERROR_OUT_OF_QUOTA);

    int count = 0;
    const int* codes = KXResultAllCodes(&count);
    // A code added to the library's list without a row above makes the counts differ.
    EXPECT_EQ(static_cast<int>(std::size(table)), count);
    // Sets drop duplicates, so a set smaller than count means that two codes share a value, a name
    // or a message.
    std::set<int> values;
    std::set<std::string> names, messages;
    for (int i = 0; i < count; ++i) {
        values.insert(codes[i]);
        names.insert(KXResultName(codes[i]));
        std::string m = KXResultMessage(codes[i]);
        EXPECT_FALSE(m.empty());
        // A listed code that has no message of its own would otherwise pass with the fallback
        // text.
        EXPECT_NE("unknown result code", m);
        messages.insert(m);
        EXPECT_TRUE(KXResultIsKnown(codes[i]));
    }
    EXPECT_EQ(static_cast<size_t>(count), values.size());
    EXPECT_EQ(static_cast<size_t>(count), names.size());
    EXPECT_EQ(static_cast<size_t>(count), messages.size());
}

TEST(KXResultCodes, UnknownValuesHaveNoName) {
    // 0 is what a reply line without a number yields; job status values are not result codes.
    for (int v : {0, 1, -2, 40, 50, 90, 999, 1001, -330, -1100, -2147483647 - 1, 2147483647}) {
        // The values include close neighbours of real codes, such as 999 and 1001 around 1000 or
        // -330 beside -331, and both ends of int. The lowest is written as a subtraction because
        // 2147483648 does not fit an int.
        EXPECT_STREQ("UNKNOWN_CODE", KXResultName(v)) << v;
        EXPECT_STREQ("unknown result code", KXResultMessage(v)) << v;
        EXPECT_FALSE(KXResultIsKnown(v));
    }
}

}  // namespace
