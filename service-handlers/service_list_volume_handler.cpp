/*
 * Lists the mounted volumes through listVolume into an array and returns them under "volumes", or
 * an error object and -1 when the listing fails.
 */
#include "service-handlers/service_list_volume_handler.h"

#include "lib/protocol/pobject.h"
#include "service-handlers/volume_listing.h"

namespace {

const int kListFailed = -1;

} // namespace

int ServiceListVolumeHandler::handle(const PObject &, PObject &response) {
    PObject volumes;
    // Typed as an array first, so a Mac with no volumes still answers an empty array.
    volumes = PObject::array_type();
    if (listVolume(volumes) != 0) {
        response["error"]["code"] = kListFailed;
        response["error"]["reason"] = "Cannot list volumes";
        return -1;
    }
    response["volumes"] = volumes;
    return 0;
}
