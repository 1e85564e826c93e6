/*
 * Keeps one image's read cache on disk as 128 KiB slots in data files, described by a .meta file
 * made of a header and serialized slot records. A CacheMetaLRU owns the slots that hold blocks,
 * keyed by block start for the new version and block start + 1 for the reference version, while
 * m_free owns emptied slots. New copies are written into .data.tmp and reference copies are read
 * from .data; save copies the new blocks into .data, then writes .meta.tmp and renames it over
 * .meta. The constructor loads the last save and reconcile keeps only what matches the given ref;
 * set, update, save and drop clear m_checked.
 */
#include "backup_buffer/cache_manager.h"

#include "backup_buffer/cache_meta_lru.h"
#include "backup_buffer/dedup_error.h"
#include "backup_buffer/index_header.h"
#include "backup_buffer/proto/cachemeta.pb.h"
#include "backup_buffer/scoped_fd.h"
#include "core/lib/crc32/crc32.h"
#include "core/lib/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace DedupEngine {

// .meta.tmp is where save assembles the next .meta before renaming it; .data.tmp holds the blocks
// written during this opening.
const char *const POSTFIX_META = ".meta";
const char *const POSTFIX_META_TMP = ".meta.tmp";
const char *const POSTFIX_DATA = ".data";
const char *const POSTFIX_DATA_TMP = ".data.tmp";

namespace pb = DedupEngine::proto::readBuffer;

namespace {

void removeIfExists(const std::string &path) {
    const vanenvk::Path file = vanenvk::Path::createPath(path);
    if (file.exists()) {
        file.unlink();
    }
}

// Makes a rename survive a crash.
void syncFolder(const std::string &path) {
    // A failure is only logged, so save still returns true once its rename succeeded.
    try {
        ScopedFd folder(vanenvk::Path::createPath(path).dirname().str(), O_RDONLY | O_DIRECTORY, 0);
        folder.fsync();
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, "default_component", "failed to sync cache folder: %s", error.what());
    }
}

} // namespace

// Rounds down to a block start: 300000 - 300000 % 131072 = 262144.
uint64_t alignment_to_cache_offset(uint64_t offset) {
    return offset - offset % CACHE_DATA_SIZE;
}

CacheManager::CacheManager(const vanenvk::Path &path, uint64_t cur, uint64_t ref)
    : m_path(path), m_cur(cur), m_ref(ref), m_header(std::make_unique<CacheMetaHeader>()),
      m_lru(std::make_unique<CacheMetaLRU>()) {
    if (m_ref == 0 || !vanenvk::Path::createPath(file(POSTFIX_META)).exists()) {
        return;
    }
    // Any load failure, including a ref that matches neither saved version, drops both files and
    // leaves the cache empty instead of failing the opening.
    try {
        load();
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, "default_component", "exception occur, drop cache: %s", error.what());
        drop();
    }
}

CacheManager::~CacheManager() {
    try {
        // Only the temporary files go; .meta and .data stay for the next opening.
        for (const char *postfix : {POSTFIX_META_TMP, POSTFIX_DATA_TMP}) {
            const std::string path = file(postfix);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                VANE_LOG(ERROR, "default_component", "failed to remove[%s][%m]", path.c_str());
            }
        }
    } catch (...) {
        // Nothing may leave a destructor; the next opening overwrites the files.
    }
}

std::string CacheManager::file(const char *postfix) const {
    return m_path.str() + postfix;
}

void CacheManager::load() {
    const std::string metaPath = file(POSTFIX_META);
    ScopedFd meta(metaPath, O_RDONLY, 0600);
    // Reading the header leaves the file position at byte 64, where the records read below begin.
    auto header = std::make_unique<CacheMetaHeader>(meta, DefaultVersion(), OPEN_ACTION_READ);
    m_header = std::move(header);
    const long long size = meta.getSize();
    // A header with no records after it is an error too, so the constructor drops it.
    if (size == static_cast<long long>(IndexHeader::SIZE)) {
        DEDUP_THROW(Exception, "empty meta record");
    }
    if (size < static_cast<long long>(IndexHeader::SIZE)) { // shrunk since the header was read
        DEDUP_THROW(DataCorrupt, "read meta record error");
    }
    const size_t recordBytes = static_cast<size_t>(size) - IndexHeader::SIZE;
    std::string records(recordBytes, '\0');
    if (meta.read(&records[0], recordBytes) != recordBytes) {
        DEDUP_THROW(DataCorrupt, "read meta record error");
    }
    // The records' CRC from the header is checked before parsing, so a torn write is rejected
    // whole.
    if (crc32(0, records.data(), records.size()) != m_header->recordsCrc()) {
        DEDUP_THROW(DataCorrupt, "meta crc check fail");
    }
    pb::cacheMeta message;
    if (!message.ParseFromString(records)) {
        DEDUP_THROW(DataCorrupt, "failed to deserialized meta record");
    }
    if (static_cast<uint64_t>(message.records_size()) > CACHE_DATA_COUNT) {
        DEDUP_THROW(Exception, "meta count out of limit");
    }
    // Records come free slots first, then from least to most recently used, so appending each in
    // turn rebuilds the saved LRU order.
    for (const pb::cacheMetaRecord &record : message.records()) {
        auto meta = std::make_unique<CacheMeta>();
        meta->data_idx = record.data_idx();
        meta->data_crc = record.data_crc();
        meta->offset = record.offset();
        meta->status = static_cast<CacheMeta::VersionStatus>(record.version_status());
        if (meta->status == CacheMeta::STATUS_FREE) {
            m_free.push_back(std::move(meta));
        } else {
            m_lru->add(std::move(meta));
        }
    }
    reconcile(m_header->refVersion(), m_header->newVersion());
}

void CacheManager::reconcile(uint64_t savedRef, uint64_t savedNew) {
    std::vector<uint64_t> newBlocks;
    for (const auto &entry : *m_lru) {
        if (entry.second->status == CacheMeta::STATUS_NEW_VERSION) {
            newBlocks.push_back(entry.second->offset);
        }
    }
    // The saved new version did not become this reference: its blocks are freed and the reference
    // copies stay.
    if (m_ref == savedRef) {
        // The version written last time did not become the base.
        VANE_LOG(ERROR, "default_component", "CacheManager drop last version: %llu",
                 static_cast<unsigned long long>(savedNew));
        for (uint64_t offset : newBlocks) {
            m_free.push_back(m_lru->unset(offset));
        }
    } else if (m_ref == savedNew) {
        std::sort(newBlocks.begin(), newBlocks.end());
        for (uint64_t offset : newBlocks) {
            if (m_lru->has(offset + 1)) {
                m_free.push_back(m_lru->unset(offset + 1));
            }
        }
        // Each entry is popped from the front and appended once, so new copies are re-keyed to
        // offset + 1 and the LRU order is kept.
        for (size_t count = m_lru->size(); count > 0; --count) {
            std::unique_ptr<CacheMeta> meta = m_lru->pop();
            if (meta->status == CacheMeta::STATUS_NEW_VERSION) {
                meta->status = CacheMeta::STATUS_REF_VERSION;
            }
            m_lru->add(std::move(meta));
        }
    } else {
        DEDUP_THROW(Exception, "ref version not found");
    }
}

bool CacheManager::has(uint64_t offset, bool ref) const {
    return m_lru->has(alignment_to_cache_offset(offset) + (ref ? 1 : 0));
}

void CacheManager::forget(uint64_t key) {
    if (m_lru->has(key)) {
        m_free.push_back(m_lru->unset(key));
    }
}

bool CacheManager::get(uint64_t offset, char *buffer, uint64_t length, bool ref) {
    const uint64_t blockStart = alignment_to_cache_offset(offset);
    const uint64_t key = blockStart + (ref ? 1 : 0);
    CacheMeta *meta = m_lru->get(key, true);
    if (meta == nullptr) {
        return false;
    }
    const std::string path = file(ref ? POSTFIX_DATA : POSTFIX_DATA_TMP);
    // Example: offset 300000 reads from shift 37856 of the slot for block 262144.
    const uint64_t shift = offset - blockStart;
    if (readChecked(*meta, path, shift, buffer, length)) {
        return true;
    }
    // A failed check frees the slot, so later calls miss too.
    forget(key);
    if (!ref) {
        // The reference copy predates this version's writes to the block: with
        // the new copy lost it would answer stale bytes, so the block must
        // come from the server again.
        forget(blockStart + 1);
    }
    return false;
}

bool CacheManager::readChecked(const CacheMeta &meta, const std::string &path, uint64_t shift,
                               char *buffer, uint64_t length) {
    if (meta.status == CacheMeta::STATUS_FREE || ::access(path.c_str(), F_OK) != 0) {
        return false;
    }
    if (shift + length > CACHE_DATA_SIZE) {
        DEDUP_THROW(InvalidArgument, "CacheMeta readData out of range: shift[%llu], size[%llu]",
                    static_cast<unsigned long long>(shift),
                    static_cast<unsigned long long>(length));
    }
    // The same block checked a moment ago: its served part is read again and
    // must still be what was checked, so a change on disk is caught as before.
    if (m_checked.valid && m_checked.path == path && m_checked.index == meta.data_idx &&
        m_checked.crc == meta.data_crc) {
        // After a read at shift 0 has checked the whole slot, a 4 KiB read at shift 4096 reads
        // just those 4 KiB and compares them with the kept bytes.
        if (meta.readPiece(path, shift, buffer, length) &&
            std::memcmp(buffer, m_checked.bytes.data() + shift, length) == 0) {
            return true;
        }
        m_checked.valid = false;
    }
    m_checked.valid = false;
    // Otherwise the whole slot is read with its CRC checked, and it is kept only once it passed.
    m_checked.bytes.resize(CACHE_DATA_SIZE);
    if (!meta.readSlot(path, m_checked.bytes.data(), true)) {
        return false;
    }
    m_checked.valid = true;
    m_checked.path = path;
    m_checked.index = meta.data_idx;
    m_checked.crc = meta.data_crc;
    std::memcpy(buffer, m_checked.bytes.data() + shift, length);
    return true;
}

void CacheManager::set(uint64_t offset, const char *block, uint64_t size) {
    if (offset % CACHE_DATA_SIZE != 0) {
        DEDUP_THROW(InvalidArgument, "offset[%llu] should be aligned with %llu",
                    static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(CACHE_DATA_SIZE));
    }
    if (size != CACHE_DATA_SIZE) {
        DEDUP_THROW(InvalidArgument, "size[%llu] should been %llu",
                    static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(CACHE_DATA_SIZE));
    }
    // Only the new-version key is tested; a new copy may sit beside the block's reference copy.
    if (m_lru->has(offset)) {
        DEDUP_THROW(InvalidArgument, "offset: llu is been set");
    }
    std::unique_ptr<CacheMeta> meta;
    // Slot choice: a free slot first, then a new slot numbered by the count of cached blocks, and
    // only at 16384 blocks is the least recently used entry evicted.
    if (!m_free.empty()) {
        meta = std::move(m_free.back());
        m_free.pop_back();
    } else if (m_lru->size() < CACHE_DATA_COUNT) {
        meta = std::make_unique<CacheMeta>();
        meta->data_idx = static_cast<uint32_t>(m_lru->size());
    } else {
        const CacheMeta &oldest = *m_lru->front().second;
        // Evicting a new copy while its reference copy stays cached would leave the older
        // reference bytes answering for the block.
        if (oldest.status == CacheMeta::STATUS_NEW_VERSION && m_lru->has(oldest.offset + 1)) {
            DEDUP_THROW(Exception, "bug: poped offset[%llu] still has ref version in cache",
                        static_cast<unsigned long long>(oldest.offset));
        }
        meta = m_lru->pop();
    }
    meta->offset = offset;
    meta->data_crc = 0;
    meta->status = CacheMeta::STATUS_NEW_VERSION;
    // The reused slot may be the one m_checked remembers; writing the full block sets data_crc
    // from its bytes.
    CacheMeta &stored = m_lru->add(std::move(meta));
    m_checked.valid = false;
    stored.writeData(file(POSTFIX_DATA_TMP), 0, block, size, true);
}

bool CacheManager::update(uint64_t offset, const char *data, uint64_t length) {
    const uint64_t blockStart = alignment_to_cache_offset(offset);
    // Only the new copy is patched, looked up without touching the LRU order; the result is false
    // when it is not cached.
    CacheMeta *meta = m_lru->get(blockStart, false);
    if (meta == nullptr) {
        return false;
    }
    m_checked.valid = false;
    meta->writeData(file(POSTFIX_DATA_TMP), offset - blockStart, data, length, true);
    return true;
}

std::vector<CacheMeta> CacheManager::records() const {
    std::vector<CacheMeta> result;
    for (const auto &meta : m_free) {
        result.push_back(*meta);
    }
    for (const auto &entry : *m_lru) {
        result.push_back(*entry.second);
    }
    return result;
}

bool CacheManager::save() {
    m_checked.valid = false;
    pb::cacheMeta message;
    for (const CacheMeta &meta : records()) {
        pb::cacheMetaRecord *record = message.add_records();
        record->set_data_idx(meta.data_idx);
        record->set_data_crc(meta.data_crc);
        record->set_offset(meta.offset);
        record->set_version_status(meta.status);
    }
    std::string serialized;
    if (!message.SerializeToString(&serialized)) {
        DEDUP_THROW(Exception, "Failed to serialized cache metaBuff");
    }
    // These versions are what reconcile compares with the next opening's ref.
    m_header->setNewVersion(m_cur);
    m_header->setRefVersion(m_ref);
    m_header->setRecordsCrc(crc32(0, serialized.data(), serialized.size()));

    // The blocks go into ".data" and reach the disk before the metadata that
    // names them is put in place; a stop in between leaves slots whose CRC no
    // longer matches the old metadata, which the next load never serves.
    const std::string dataTmp = file(POSTFIX_DATA_TMP);
    std::vector<char> block(CACHE_DATA_SIZE);
    {
        ScopedFd data(file(POSTFIX_DATA), O_WRONLY | O_CREAT, 0600);
        // Only new copies are copied, each from its .data.tmp slot to the same slot number in
        // .data; unreadable slots are skipped, and data_crc is stored unchanged for the next load
        // to check.
        for (const auto &entry : *m_lru) {
            const CacheMeta &meta = *entry.second;
            if (meta.status != CacheMeta::STATUS_NEW_VERSION ||
                !meta.readData(dataTmp, 0, block.data(), CACHE_DATA_SIZE, false)) {
                continue;
            }
            data.pwrite(block.data(), CACHE_DATA_SIZE,
                        static_cast<long long>(meta.data_idx) *
                            static_cast<long long>(CACHE_DATA_SIZE));
        }
        data.fsync();
    }
    const std::string metaTmp = file(POSTFIX_META_TMP);
    {
        // O_TRUNC discards whatever an earlier save left before its rename.
        ScopedFd meta(metaTmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        meta.write(reinterpret_cast<const char *>(m_header->output()), IndexHeader::SIZE);
        meta.write(serialized.data(), serialized.size());
        meta.fsync();
    }
    const std::string metaPath = file(POSTFIX_META);
    if (std::rename(metaTmp.c_str(), metaPath.c_str()) != 0) {
        VANE_LOG(ERROR, "default_component", "failed to rename[%s] to [%s][%m]", metaTmp.c_str(),
                 metaPath.c_str());
        // On failure .data.tmp is removed all the same, so the new copies survive only in the
        // .data slots just written.
        removeIfExists(dataTmp);
        return false;
    }
    syncFolder(metaPath);
    removeIfExists(dataTmp);
    return true;
}

void CacheManager::drop() {
    m_checked.valid = false;
    m_header = std::make_unique<CacheMetaHeader>();
    m_lru->clear();
    m_free.clear();
    // The temporary files are left to the destructor.
    removeIfExists(file(POSTFIX_META));
    removeIfExists(file(POSTFIX_DATA));
}

} // namespace DedupEngine
