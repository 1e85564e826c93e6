#pragma once

#include "threads/async_handler.h"

// Answers the server's request for the entries of one folder of the Mac, or
// for its mounted volumes, with "act_client_result".
class ListNodesHandler : public AsyncHandler {
public:
    // 0 when the answer was delivered (whatever the listing found), -1 when
    // it could not be.
    int handle(const AsyncEvent &event) override;
};
