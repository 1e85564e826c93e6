/*
 * Passes the single-instance calls of this GUI application on to the SingleInstance object it
 * makes as its child, and re-emits that object's messages as its own messageReceived signal.
 */
#include "ui-agent/app/qt_single_application.h"

#include "ui-agent/app/single_instance.h"

QtSingleApplication::QtSingleApplication(int &argc, char **argv, bool)
    : QApplication(argc, argv), m_instance(new SingleInstance(this)) {
    connect(m_instance, &SingleInstance::messageReceived, this,
            &QtSingleApplication::messageReceived);
}

QtSingleApplication::~QtSingleApplication() = default;

bool QtSingleApplication::isRunning() {
    return m_instance->isRunning();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeoutMs) {
    return m_instance->sendMessage(message, timeoutMs);
}
