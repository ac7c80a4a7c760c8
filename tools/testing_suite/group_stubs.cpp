#include "kxresult.h"
#include "suite_driver.h"

// The service's groups are not offered by this client; the calls only answer as the server would.
int AddGroup(const char*, int) { return KX_SVR_RET_OK; }
int AddOneUserToGroup(const char*, int) { return KX_SVR_RET_OK; }
int AddUsersToGroup(const char*, int) { return KX_SVR_RET_OK; }
