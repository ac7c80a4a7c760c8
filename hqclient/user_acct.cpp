/*
 * Holds the zero-initialised account table, its in-use count and the free-disk value.
 */
#include "user_acct.h"

USER_ACCT_INFO* userAccts[MAX_USER_ACCTS] = {};
std::atomic<int> totalUserAccts{0};
std::atomic<unsigned long> gDiskSpace{0};
