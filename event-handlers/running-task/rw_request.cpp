#include "event-handlers/running-task/rw_request.h"

#include <cstdlib>
#include <cstring>

void RWRequest::destroy(void *object) {
    auto *request = static_cast<RWRequest *>(object);
    if (request == nullptr) {
        return;
    }
    for (MergedRequest &merged : request->merged) {
        std::free(merged.data);
        merged.data = nullptr;
    }
    std::free(request->batch);
    delete request;
}

void fillReadResponseHeader(char *buffer, uint32_t deviceId, uint64_t offset, uint64_t length) {
    std::memcpy(buffer, &deviceId, 4);
    std::memcpy(buffer + 4, &offset, 8);
    std::memcpy(buffer + 12, &length, 8);
}
