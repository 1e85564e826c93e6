// The server double's side of a backup's upload link: the start of the block
// upload, the job's one-way messages, and the used extents of base images.
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"

#include <algorithm>

namespace vanetest {

namespace {

PObject stringArray(const std::vector<std::string> &texts) {
    PObject array;
    array.asArray();
    for (const std::string &text : texts) {
        array.asArray().emplace_back(text);
    }
    return array;
}

} // namespace

void ServerDouble::setUploadBlockImages(const std::vector<std::string> &doneImages,
                                        const std::vector<std::string> &fullBackupImages) {
    changed([&] {
        m_uploadDoneImages = doneImages;
        m_uploadFullImages = fullBackupImages;
    });
}

std::vector<ServerDouble::Received> ServerDouble::uploadLinkJournal() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Received> onLinks;
    for (const Received &received : m_journal) {
        if (m_connections[received.connection].uploadLink) {
            onLinks.push_back(received);
        }
    }
    return onLinks;
}

bool ServerDouble::isOneWayUploadMessage(const PObject &message) {
    return message.isMap() && !message.hasMember("action") &&
           (message.hasMember("alive") || message.hasMember("template_upload_done") ||
            message.hasMember("progress"));
}

PObject ServerDouble::uploadBlockAnswer(uint64_t runningTaskId) const {
    PObject answer = emptyMap();
    answer["success"] = true;
    // What a test set, and every image the store committed for this running
    // task's version: a backup started again does not send those again.
    std::vector<std::string> done = m_uploadDoneImages;
    for (const std::string &image : m_store->committedFor(runningTaskId)) {
        if (std::find(done.begin(), done.end(), image) == done.end()) {
            done.push_back(image);
        }
    }
    answer["done_images"] = stringArray(done);
    answer["full_backup_images"] = stringArray(m_uploadFullImages);
    return answer;
}

PObject ServerDouble::usedBitmapAnswer(const PObject &request) const {
    PObject answer = emptyMap();
    answer["used_bitmap_interval_list"] =
        m_store->usedBitmapIntervalList(request["image_name"].asString());
    return answer;
}

} // namespace vanetest
