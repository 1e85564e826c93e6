#pragma once

#include <QApplication>

class SingleInstance;

// The application object of a program that runs once per user session: a
// GUI application with the single-instance calls the start-up uses.
class QtSingleApplication : public QApplication {
    Q_OBJECT
public:
    // The third argument is accepted for the usual signature: this
    // application always has a GUI.
    QtSingleApplication(int &argc, char **argv, bool gui = true);
    ~QtSingleApplication() override;

    bool isRunning();
    bool sendMessage(const QString &message, int timeoutMs = 5000);

signals:
    void messageReceived(const QString &message);

private:
    SingleInstance *m_instance = nullptr;
};
