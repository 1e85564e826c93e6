/*
 * Returns the fixed daemon data folder, mapped through macsim::hostPath, as a QString.
 */
#include "ui-agent/common/ui_utility.h"

#include "macsim/host_root.h"

QString getServiceStatusFilePath() {
    return QString::fromStdString(macsim::hostPath("/Library/Norvane/Halcyra/data"));
}
