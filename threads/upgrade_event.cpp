/*
 * Queues a retrying, unique update command on the shared event list, then notifies the
 * communicator so a waiting worker takes it.
 */
#include "threads/upgrade_event.h"

#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

void GenerateUpgradeEvent() {
    AsyncEvent event;
    event.type = "update_agent";
    event.retry = true;
    event.unique = true;
    event.content["subaction"] = "start";
    AsyncEventList::getInstance()->addEvent(event);
    ThreadCommunicator::getInstance()->notifyNewEvent();
}
