/*
 * Lists the folder named by node_path, or the mounted volumes when that path is empty. The result
 * goes back to the server as the answer to the server event that asked for it.
 */
#include "event-handlers/async/list_nodes_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "service-handlers/folder_listing.h"
#include "service-handlers/volume_listing.h"
#include "threads/async_event.h"

namespace {

const char kComponent[] = "list_nodes_handler";
constexpr int kAnswerTimeoutSeconds = 10;

} // namespace

int ListNodesHandler::handle(const AsyncEvent &event) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): ListNodesHandler", workerId());
    const bool foldersOnly = event.content["dir_only"].asBool();
    const std::string path = event.content["node_path"].asString();

    PObject list;
    list = PObject::array_type();
    const int result = path.empty() ? listVolume(list) : listFolder(path, foldersOnly, list);
    VANE_LOG(DEBUG, kComponent, "node list: %s", list.toPrettyString().c_str());

    PObject request;
    request["action"] = "act_client_result";
    request["event_id"] = static_cast<unsigned long long>(event.server_event_id);
    // The listing's own result travels as error_code, and the node list is attached only when it
    // has entries.
    request["error_code"] = result;
    if (list.isArray() && !list.asArray().empty()) {
        request["node_list"] = list;
    }
    PObject response;
    // Only delivery decides the return value; the listing result does not.
    if (requestServer(request, response, true, kAnswerTimeoutSeconds, "") != 0) {
        return -1;
    }
    return 0;
}
