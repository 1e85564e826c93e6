#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class BackupRestoreEvent;
class BackupRestoreEventList;

// The one thread that runs backups, restores and their side steps: it takes
// one backup/restore event at a time, decides whether a backup goes into the
// local cache, holds uploads back until the first synchronisations with the
// server are done, runs the event's handler and applies its action. While
// idle and online it queues the upload of the oldest cached backup.
class BackupRestoreWorker {
public:
    // `stop`, when given, ends the loop like the service abort flag does;
    // `queue`, when given, replaces the process-wide queue (tests).
    explicit BackupRestoreWorker(const std::atomic<bool> *stop = nullptr,
                                 BackupRestoreEventList *queue = nullptr);

    // The thread body: passes one second apart until the service aborts.
    void run();
    // Ends run after the current pass, without waiting out its pause.
    void stop();
    // One pass of the loop (run calls it between its sleeps).
    void runPass();

    void setEventTimeout();
    // 1 when an upload event was queued, 0 when none was due, -1 on failure.
    int GenerateCachedUploadEvent();
    // May turn a backup into a cache backup or an upload; 0, or -1 when the
    // event is to be dropped.
    int handleBackupEventToCache(BackupRestoreEvent &event);
    int handleCacheResult(const BackupRestoreEvent &event);
    int cleanupCache(const BackupRestoreEvent &event);

private:
    bool shouldStop() const;
    void pause();

    int32_t m_disconnectTimeout = 0;
    const std::atomic<bool> *m_stop;
    BackupRestoreEventList *m_queue;
    std::chrono::system_clock::time_point m_lastActivity{};
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseWake;
    std::atomic<bool> m_stopRequested{false};
};
