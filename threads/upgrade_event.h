#pragma once

// Queues one "update_agent" command (a second one while it waits or runs is
// dropped) and wakes a worker.
void GenerateUpgradeEvent();
