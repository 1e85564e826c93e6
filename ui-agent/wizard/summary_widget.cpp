/*
 * Shows the link wizard's summary rows, filled from a content object that holds a device record
 * under "temp_device" and a task template under "task_template", whose setters parse the
 * template's JSON texts into the catalogue's words. refresh keeps the content and sets the backup
 * type before the template setters, because several of them show or hide rows by m_backupType. A
 * left click on the backup type value opens an administrator login, which goes out through the
 * shared GlobalConnecter hub and comes back in slotHandleQueryServiceDone, with a second try if a
 * one-time code is asked for. After a login started from that click, a choice dialog sets a new
 * type, and the page then redraws either from the kept content or from the chosen type's defaults.
 * Only one dialog is held at a time, in m_inputDialog, and each new one replaces the last through
 * holdDialog.
 */
#include "ui-agent/wizard/summary_widget.h"

#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/service_communicator.h"
#include "ui-agent/common/str_table.h"
#include "ui-agent/common/task_template.h"
#include "ui-agent/common/ui_dialogs.h"
#include "ui-agent/input-dialog/combo_box_select_widget.h"
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/input-dialog/user_input_dialog.h"
#include "ui-agent/wizard/display_label.h"
#include "widgets/dpi_info.h"
#include "widgets/vane_locale.h"
#include "widgets/vane_message_sheet.h"

#include <json/writer.h>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace {

// Error codes of the administrator's login check.
constexpr int kOtpRequired = 4101;
// Turned into a warning text by handleOtp when the held dialog's input is not an account form.
constexpr int kGenericError = 20480;

// Catalogue rows of the values the page shows.
constexpr int kAppName = 9;
constexpr int kQueryServiceFailed = 156;
constexpr int kNone = 44;
constexpr int kDisabled = 60;
constexpr int kEnabled = 62;
constexpr int kTypePc = 49;
constexpr int kTypeServer = 50;

// Serves both as the fixed width of every row's title and as the width that elided cuts long
// values down to.
constexpr int kLabelWidth = 270;

// Title row of each page row, in the order of SummaryWidget::Row.
constexpr int kRowTitles[SummaryWidget::RowCount] = {
    30, 115, 110, 40, 41, 47, 1264, 335, 1278, 92, 327, 324, 325, 341, 374, 375, 317, 332, 1280, 38,
};

// Multiplies by the screen's DPI factor and truncates, so with a factor of 1.25, scaled(30) gives
// 37 and scaled(270) gives 337.
int scaled(double points) {
    return static_cast<int>(points * DPIinfo::getInstance().getDPI());
}

// The setters read the template's JSON members with Qt's reader: anything
// that is not an object reads as an empty one, and a value of another JSON
// type than expected reads as 0, false or empty.
QJsonObject objectOf(const QString &json) {
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

QString onOff(bool enabled) {
    return StrTable::LoadStr(enabled ? kEnabled : kDisabled);
}

QString typeName(int type) {
    // Any type other than the PC one, including a value outside the known ones, shows the server
    // text.
    return StrTable::LoadStr(type == vanenvk::BACKUP_TYPE_PC ? kTypePc : kTypeServer);
}

QString text(const PObject &value) {
    return QString::fromStdString(value.asString());
}

// The styled writer's form, as the page's setters take a template's member.
QString jsonText(const Json::Value &value) {
    // Default builder settings are enough, because the text only goes to setters that parse it
    // again with objectOf, so its layout never matters.
    Json::StreamWriterBuilder builder;
    return QString::fromStdString(Json::writeString(builder, value));
}

// Where a changed backup type's link points: nowhere, clicks are the page's.
const char kTypeLinkTarget[] = "http://127.0.0.1/";

} // namespace

// Builds one DisplayLabel per Row value, in enum order, with the title that kRowTitles holds at
// the same index. Every row is laid out except the cache row.
SummaryWidget::SummaryWidget(QWidget *parent) : QWidget(parent) {
    m_layout = new QVBoxLayout(this);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(scaled(20), scaled(20), scaled(20), 0);
    for (int i = 0; i < RowCount; ++i) {
        auto *row = new DisplayLabel(this);
        row->setDescription(StrTable::LoadStr(kRowTitles[i]));
        row->description()->setFixedWidth(scaled(kLabelWidth));
        row->setSpacing(20);
        m_rows[i] = row;
        // The schedule value has two lines, the days on the first and the time on the second, so
        // this row wraps and can grow. Every other row keeps a fixed height.
        if (i == TimeScheduleRow) {
            row->setMinimumHeight(scaled(30));
            row->value()->setWordWrap(true);
        } else {
            row->setFixedHeight(scaled(30));
        }
        // The cache row is kept off the page: a change of backup type does
        // not reset it, so it could contradict the defaults shown instead.
        if (i == BackupCacheRow) {
            row->value()->setFixedHeight(scaled(60));
            row->hide();
            continue;
        }
        m_layout->addWidget(row);
    }
    // Keeps the rows packed at the top when the scroll area gives the page more height than they
    // need.
    m_layout->addStretch();

    // The values are the server's and the user's words, never markup; only
    // the backup type row, whose texts are the catalogue's, may show a link.
    for (int i = 0; i < RowCount; ++i) {
        if (i != BackupTypeRow) {
            m_rows[i]->value()->setTextFormat(Qt::PlainText);
        }
    }
    // Starts out matching m_backupType's PC default until refresh or a later choice changes it.
    m_rows[BackupTypeRow]->setValue(StrTable::LoadStr(kTypePc));
    // These rows start hidden. setAppAware and setPrePostScript show them for non-PC types, and so
    // does the verification setOptionEnable call.
    for (Row hidden : {AppAwareRow, VerificationRow, ScriptsRow}) {
        m_rows[hidden]->hide();
    }

    // The backup type value opens the administrator's login: any click on
    // it, whether it shows plain text or the link of a changed type.
    QLabel *typeValue = m_rows[BackupTypeRow]->value();
    // With no text interaction the label never activates a link by itself, so every click arrives
    // as a plain mouse event, and linkActivated is emitted only by the event filter.
    typeValue->setTextInteractionFlags(Qt::NoTextInteraction);
    typeValue->setCursor(Qt::PointingHandCursor);
    typeValue->installEventFilter(this);
    // The slot checks sender() against this label, so only this path marks a type change as
    // pending.
    connect(typeValue, &QLabel::linkActivated, this, &SummaryWidget::slotShowUserInputDialog);

    QPalette white = palette();
    white.setColor(QPalette::All, QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    // Every widget that uses the hub gets its replies through sigQueryServiceDone, so the slot
    // drops any reply whose sender is not this page.
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    connect(this, &SummaryWidget::sigQueryService, hub, &GlobalConnecter::sigQueryService);
    connect(hub, &GlobalConnecter::sigQueryServiceDone, this,
            &SummaryWidget::slotHandleQueryServiceDone);
}

SummaryWidget::~SummaryWidget() {
    // The dialog may still be inside its own event loop.
    if (m_inputDialog) {
        m_inputDialog->deleteLater();
    }
}

UserInputDialog *SummaryWidget::inputDialog() const {
    // Yields null once the held dialog has been destroyed, because QPointer clears itself.
    return m_inputDialog.data();
}

// Reacts only to a left-button release that lands inside the label. A press dragged off the label
// and released outside it opens nothing.
bool SummaryWidget::eventFilter(QObject *watched, QEvent *event) {
    QLabel *typeValue = m_rows[BackupTypeRow]->value();
    if (watched == typeValue && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton &&
        typeValue->rect().contains(static_cast<QMouseEvent *>(event)->pos())) {
        // Sent by the label itself, so the slot knows what asked for it.
        emit typeValue->linkActivated(QString());
        // Consumes the release so the label does no further handling of it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Measures with the application font. A value wider than scaled(kLabelWidth) pixels is cut at the
// right and ends in an ellipsis, while the callers keep the full text in the tooltip.
QString SummaryWidget::elided(const QString &value) const {
    return QFontMetrics(QApplication::font())
        .elidedText(value, Qt::ElideRight, scaled(kLabelWidth));
}

// The tooltip repeats the shown text. Only the retention row asks for none.
void SummaryWidget::showRowValue(Row which, const QString &value, bool tooltip) {
    m_rows[which]->setValue(value);
    if (tooltip) {
        m_rows[which]->value()->setToolTip(getToolTipForPlainText(value));
    }
}

// A null content keeps the earlier one, which lets chooseBackupType redraw from the kept content
// by passing an empty PObject. Without "task_template", only the device rows change and the rest
// keep their previous values.
void SummaryWidget::refresh(const PObject &content) {
    if (!content.isNull()) {
        m_content = content;
    }
    if (m_content.hasMember("temp_device")) {
        const PObject &device = m_content["temp_device"];
        setIp(text(m_content["server_name"]));
        setUsername(text(device["user_name"]));
        // Must come before the template setters below: setAppAware, setPrePostScript,
        // setSchedule's event row and the verification row all read the type set here.
        setBackupType(static_cast<vanenvk::BackupType>(device["backup_type"].asInt32()));
    }
    if (!m_content.hasMember("task_template")) {
        return;
    }
    const PObject &t = m_content["task_template"];
    QStringList names;
    // User names come first, then group names. A member that is not an array adds nothing, so with
    // neither present the row shows the kNone text.
    for (const char *key : {"users_permissioned_by_name", "groups_permissioned_by_name"}) {
        const PObject &list = t[key];
        if (list.isArray()) {
            for (const PObject &name : list.asArray()) {
                names << text(name);
            }
        }
    }
    setRestorePrivilege(names);
    // Runs before setShareName, so an empty share name can still override the source row
    // afterwards.
    setBackupSource(static_cast<vanenvk::SourceType>(t["source_type"].asInt32()));
    setRetentionPolicy(text(t["retention_policy"]));
    setTemplateName(text(t["template_name"]));
    setShareName(text(t["share_name"]));
    setSchedule(text(t["sched_content"]));
    setAppAware(t["enable_app_aware_bkp"].asBool());
    setBackupCacheSetting(text(t["backup_cache_content"]));
    setPrePostScript(text(t["pre_post_script_setting"]));
    setOptionEnable(m_rows[TransferCompressionRow], t["enable_compress_transfer"].asBool(), false);
    setOptionEnable(m_rows[TransferEncryptionRow], t["enable_encrypt_transfer"].asBool(), false);
    setOptionEnable(m_rows[DestinationEncryptionRow], t["storage_encrypt"].asBool(), false);
    setOptionEnable(m_rows[DestinationCompressionRow], t["storage_compress"].asBool(), false);
    // The verification row is hidden for the PC type and shown for any other.
    setOptionEnable(m_rows[VerificationRow], t["enable_verification"].asBool(),
                    m_backupType == vanenvk::BACKUP_TYPE_PC);
    // Without this member the bandwidth row keeps whatever it showed before.
    if (t.hasMember("bandwidth_content")) {
        setBandwidthControl(text(t["bandwidth_content"]));
    }
}

void SummaryWidget::setIp(QString address) {
    // Shows the shortened text but puts the full address in the tooltip.
    m_rows[AddressRow]->setValue(elided(address));
    m_rows[AddressRow]->value()->setToolTip(getToolTipForPlainText(address));
}

void SummaryWidget::setUsername(QString name) {
    m_rows[UsernameRow]->setValue(elided(name));
    m_rows[UsernameRow]->value()->setToolTip(getToolTipForPlainText(name));
}

void SummaryWidget::setTemplateName(QString name) {
    // An empty name shows the kNone text instead of a blank value.
    if (name.isEmpty()) {
        showRowValue(TemplateRow, StrTable::LoadStr(kNone));
        return;
    }
    m_rows[TemplateRow]->setValue(elided(name));
    m_rows[TemplateRow]->value()->setToolTip(getToolTipForPlainText(name));
}

void SummaryWidget::setShareName(QString name) {
    if (name.isEmpty()) {
        showRowValue(DestinationRow, StrTable::LoadStr(kNone));
        // Without a destination nothing is backed up.
        setBackupSource(static_cast<vanenvk::SourceType>(0));
        return;
    }
    showRowValue(DestinationRow, elided(name));
}

void SummaryWidget::setBackupSource(vanenvk::SourceType type) {
    // A source type outside the three cases below shows the kNone text.
    int row = kNone;
    switch (type) {
    case vanenvk::SOURCE_TYPE_ENTIRE_DEVICE:
        row = 42;
        break;
    case vanenvk::SOURCE_TYPE_SYSTEM_VOLUMES:
        row = 45;
        break;
    case vanenvk::SOURCE_TYPE_CUSTOM_VOLUMES:
        row = 43;
        break;
    }
    showRowValue(SourceTypeRow, StrTable::LoadStr(row));
}

void SummaryWidget::setBackupType(vanenvk::BackupType type) {
    // Stored before anything is drawn, because later setters read it to decide which rows are
    // visible.
    m_backupType = type;
    showRowValue(BackupTypeRow, typeName(type));
}

void SummaryWidget::setRestorePrivilege(QStringList names) {
    // A user "a" and a group "g" give "a, g". With no names at all the row shows the kNone text.
    const QString joined = names.isEmpty() ? StrTable::LoadStr(kNone) : names.join(", ");
    m_rows[PrivilegeRow]->setValue(elided(joined));
    m_rows[PrivilegeRow]->value()->setToolTip(getToolTipForPlainText(joined));
}

// schedule_setting_type is read as bits: 1 fills the time row, 2 fills the event row, and 3 fills
// both. Missing or invalid JSON reads as 0, which fills neither.
void SummaryWidget::setSchedule(const QString &json) {
    const QJsonObject schedule = objectOf(json);
    const int kinds = schedule.value("schedule_setting_type").toInt();
    setOptionEnable(m_rows[BackupWindowRow], schedule.value("enable_backup_window").toBool(),
                    false);

    if (kinds & 1) {
        // Indexed by the weekday numbers 0 to 6. Any other number is skipped below rather than
        // read past the table's end.
        static const int kDayRows[7] = {235, 206, 238, 239, 236, 193, 231};
        QStringList days;
        for (const QJsonValue &day : schedule.value("run_weekday").toArray()) {
            const int number = day.toInt();
            if (number >= 0 && number <= 6) {
                days << StrTable::LoadStr(kDayRows[number]);
            }
        }
        // Pads both fields to two digits, so run_hour 9 and run_min 5 give "09:05".
        const QString time = QStringLiteral("%1:%2")
                                 .arg(schedule.value("run_hour").toInt(), 2, 10, QLatin1Char('0'))
                                 .arg(schedule.value("run_min").toInt(), 2, 10, QLatin1Char('0'));
        // A non-zero repeat_hour picks a different catalogue text for the part shown in
        // parentheses.
        const QString repeat =
            StrTable::LoadStr(schedule.value("repeat_hour").toInt() != 0 ? 230 : 229);
        const QString pattern =
            QStringLiteral("%1\n") + StrTable::LoadStr(1246) + QStringLiteral(": %2(%3)");
        // With run_weekday [1, 3], the first line lists the names at indexes 1 and 3, and the
        // second line carries the time and the repeat text.
        showRowValue(TimeScheduleRow, pattern.arg(days.join(", "), time, repeat));
    } else {
        showRowValue(TimeScheduleRow, StrTable::LoadStr(1184));
    }

    if (kinds & 2) {
        QStringList events;
        const std::pair<const char *, int> kEvents[] = {
            {"screen_lock", 1318}, {"startup", 1319}, {"log_off", 1317}};
        for (const auto &event : kEvents) {
            if (schedule.value(event.first).toBool()) {
                events << StrTable::LoadStr(event.second);
            }
        }
        // If none of the three flags is set, the event row keeps its previous value.
        if (!events.isEmpty()) {
            showRowValue(EventScheduleRow, events.join(", "));
        }
    } else {
        showRowValue(EventScheduleRow, StrTable::LoadStr(kDisabled));
    }
    // The event row is shown only for the PC type, whichever branch filled it.
    m_rows[EventScheduleRow]->setVisible(m_backupType == vanenvk::BACKUP_TYPE_PC);
}

void SummaryWidget::setRetentionPolicy(QString json) {
    // A missing or non-boolean keep_all reads as false and picks the second text.
    const bool keepAll = objectOf(json).value("keep_all").toBool();
    showRowValue(RetentionRow, StrTable::LoadStr(keepAll ? 1159 : 11), false);
}

void SummaryWidget::setBackupCacheSetting(QString json) {
    const QJsonObject cache = objectOf(json);
    // Works the same way as the other setters, even though this row is never laid out on the page.
    if (!cache.value("cached_enabled").toBool()) {
        showRowValue(BackupCacheRow, StrTable::LoadStr(kDisabled));
        return;
    }
    // Only the exact name "{DataVolume}" picks the first location text. Every other name picks the
    // second.
    const bool dataVolume =
        cache.value("cached_volume_name").toString() == QLatin1String("{DataVolume}");
    const QString location = StrTable::LoadStr(21).arg(StrTable::LoadStr(dataVolume ? 22 : 23));
    // A value of 10 with unit 0 fills the limit text with "10" and "%". Any non-zero unit gives
    // "GB".
    const QString unit =
        cache.value("cached_volume_space_lower_bound_unit").toInt() != 0 ? "GB" : "%";
    const QString limit = StrTable::LoadStr(24).arg(
        QString::number(cache.value("cached_volume_space_lower_bound_value").toInt()), unit);
    showRowValue(BackupCacheRow, location + QStringLiteral(", ") + limit);
}

void SummaryWidget::setPrePostScript(const QString &json) {
    // For the PC type the row is hidden and its old value is left in place.
    if (m_backupType == vanenvk::BACKUP_TYPE_PC) {
        m_rows[ScriptsRow]->hide();
        return;
    }
    m_rows[ScriptsRow]->show();
    // Any non-zero script_exec_mode shows as enabled.
    showRowValue(ScriptsRow, onOff(objectOf(json).value("script_exec_mode").toInt() != 0));
}

void SummaryWidget::setBandwidthControl(const QString &json) {
    const QJsonObject bandwidth = objectOf(json);
    // backup_bandwidth_number 512 with base 0 shows "512 KB/s". Any non-zero base gives "MB/s".
    if (!bandwidth.value("enable").toBool()) {
        m_rows[BandwidthRow]->setValue(StrTable::LoadStr(kDisabled));
        return;
    }
    const QString unit = bandwidth.value("backup_bandwidth_base").toInt() != 0
                             ? QStringLiteral("MB/s")
                             : QStringLiteral("KB/s");
    m_rows[BandwidthRow]->setValue(
        QString::number(bandwidth.value("backup_bandwidth_number").toInt()) + " " + unit);
}

void SummaryWidget::setAppAware(bool enabled) {
    if (m_backupType == vanenvk::BACKUP_TYPE_PC) {
        m_rows[AppAwareRow]->hide();
        return;
    }
    m_rows[AppAwareRow]->show();
    showRowValue(AppAwareRow, onOff(enabled));
}

// Hiding a row still updates its value, so the row is already correct if a later call shows it
// again.
void SummaryWidget::setOptionEnable(DisplayLabel *row, bool enabled, bool hidden) {
    row->setVisible(!hidden);
    row->setValue(onOff(enabled));
    row->value()->setToolTip(getToolTipForPlainText(row->value()->text()));
}

// The dialog's exec() may still be on the stack, so it is told to quit and deleted later. Calling
// this with no held dialog does nothing.
void SummaryWidget::quitInputDialog() {
    if (!m_inputDialog) {
        return;
    }
    m_inputDialog->quit();
    m_inputDialog->deleteLater();
    m_inputDialog = nullptr;
}

// Whatever was held before is quit first, so at most one dialog belongs to the page at any time.
void SummaryWidget::holdDialog(UserInputDialog *dialog) {
    quitInputDialog();
    m_inputDialog = dialog;
}

void SummaryWidget::slotShowUserInputDialog() {
    // Only the event filter sends from the type label. A call that arrives any other way only logs
    // the administrator in, with no type choice after it.
    if (sender() == m_rows[BackupTypeRow]->value()) {
        m_pendingChange = 1;
    }
    auto *account = new InputAccountWidget(nullptr);
    holdDialog(new UserInputDialog(account, nullptr));
    m_inputDialog->setWindowTitle(StrTable::LoadStr(kAppName));
    // OK sends the login check without closing the dialog. The dialog stays inside exec() until
    // the reply handler quits it.
    connect(m_inputDialog, &UserInputDialog::sigOkClicked, this, &SummaryWidget::sendAuthAdmin);
    m_inputDialog->exec();
}

void SummaryWidget::sendAuthAdmin() {
    // Gives up quietly if the held dialog's input is not an account form, for example once the
    // type choice dialog has replaced it.
    auto *account = qobject_cast<InputAccountWidget *>(m_inputDialog->getInputWidget());
    if (account == nullptr) {
        return;
    }
    PObject request;
    request["action"] = "auth_admin";
    request["username"] = account->getAccount().toUtf8().toStdString();
    request["password"] = account->getPassword().toUtf8().toStdString();
    emit sigQueryService(this, request);
}

void SummaryWidget::slotHandleQueryServiceDone(const QObject *sender, PObject reply) {
    // Drops replies meant for other widgets, and replies that arrive after the dialog is gone.
    if (sender != this || !m_inputDialog) {
        return;
    }
    m_inputDialog->quitMask();
    if (!ServiceCommunicator::isAnswered(reply)) {
        // Nobody was checked either: the type stays as it is.
        VANE_LOG(ERROR, AppLogger::kDefaultComponent,
                 "The daemon did not answer the administrator's login check");
        showWarningMsg(StrTable::LoadStr(kAppName), StrTable::LoadStr(kQueryServiceFailed),
                       m_inputDialog);
        return;
    }
    if (ErrorHelper::isRefused(reply)) {
        // No administrator check took place: the type stays as it is.
        showWarningMsg(StrTable::LoadStr(kAppName), ErrorHelper::refusedText(), m_inputDialog);
        return;
    }
    if (reply.hasMember("error")) {
        const int code = reply["error"]["code"].asInt32();
        VANE_LOG(WARNING, AppLogger::kDefaultComponent,
                 "The administrator's login check failed (%d)", code);
        // If a code is entered, handleOtp sends the same credentials again with it. Cancelling the
        // code prompt leaves the login dialog open.
        if (code == kOtpRequired) {
            QString otp;
            if (getOtp(m_inputDialog, otp) == 0) {
                handleOtp(otp);
            }
            return;
        }
        showWarningMsg(StrTable::LoadStr(kAppName), ErrorHelper::fromProtocolError(code),
                       m_inputDialog);
        return;
    }
    // The early returns above leave m_pendingChange as it is, so a retry from the same login
    // dialog still leads on to the type choice once it succeeds.
    m_inputDialog->quit();
    if (m_pendingChange == 1) {
        showChangeBackupType();
    }
    m_pendingChange = 0;
}

// Reads the credentials from the held login dialog, so it must run while that dialog is still
// held.
void SummaryWidget::handleOtp(const QString &code) {
    if (!m_inputDialog) {
        return;
    }
    auto *account = qobject_cast<InputAccountWidget *>(m_inputDialog->getInputWidget());
    if (account == nullptr) {
        showWarningMsg(StrTable::LoadStr(kAppName), ErrorHelper::fromProtocolError(kGenericError),
                       m_inputDialog);
        return;
    }
    PObject request;
    request["action"] = "auth_admin";
    request["username"] = account->getAccount().toUtf8().toStdString();
    request["password"] = account->getPassword().toUtf8().toStdString();
    request["otp"] = code.toUtf8().toStdString();
    emit sigQueryService(this, request);
}

void SummaryWidget::showChangeBackupType() {
    // holdDialog replaces the login dialog that was just quit. The choice items are keyed by the
    // backup type values, which chooseBackupType reads back.
    auto *choice = new ComboBoxSelectWidget(StrTable::LoadStr(53), nullptr);
    holdDialog(new UserInputDialog(choice, nullptr));
    m_inputDialog->setWindowTitle(StrTable::LoadStr(122));
    m_inputDialog->setDescription(StrTable::LoadStr(25));
    choice->insertItem(vanenvk::BACKUP_TYPE_PC, true, StrTable::LoadStr(kTypePc));
    choice->insertItem(vanenvk::BACKUP_TYPE_PHYSICAL_SERVER, true, StrTable::LoadStr(kTypeServer));
    connect(m_inputDialog, &UserInputDialog::sigOkClicked, this, &SummaryWidget::chooseBackupType);
    m_inputDialog->exec();
}

void SummaryWidget::chooseBackupType() {
    auto *choice = qobject_cast<ComboBoxSelectWidget *>(m_inputDialog->getInputWidget());
    m_inputDialog->quit();
    if (choice == nullptr) {
        return;
    }
    m_backupType = static_cast<vanenvk::BackupType>(choice->getSelection());
    // The link only changes how the type looks. Clicks on it still go through the event filter, so
    // its target is never opened.
    if (m_backupType == vanenvk::BACKUP_TYPE_PC ||
        m_backupType == vanenvk::BACKUP_TYPE_PHYSICAL_SERVER) {
        m_rows[BackupTypeRow]->setValue(
            QStringLiteral("<a style=\"color:#0086E6; text-decoration:none; \" href=\"%1\">%2</a>")
                .arg(QLatin1String(kTypeLinkTarget), typeName(m_backupType)));
    }
    // Picking the device's own type redraws everything from the kept content, and refresh's
    // setBackupType puts the plain type text back in place of the link.
    if (m_backupType == m_content["temp_device"]["backup_type"].asInt32()) {
        refresh(PObject());
    } else {
        handleBackupTypeChanged();
    }
}

// Redraws only the rows that depend on the type, using TaskTemplate's defaults for it. Name,
// destination, source, retention and storage rows keep the server's values.
void SummaryWidget::handleBackupTypeChanged() {
    TaskTemplate defaults;
    defaults.toDefault(m_backupType);
    setAppAware(defaults.enable_app_aware_bkp);
    setSchedule(jsonText(defaults.sched_content));
    setBandwidthControl(jsonText(defaults.bandwidth_content));
    const bool pc = m_backupType == vanenvk::BACKUP_TYPE_PC;
    setOptionEnable(m_rows[TransferCompressionRow], defaults.enable_compress_transfer, false);
    setOptionEnable(m_rows[TransferEncryptionRow], defaults.enable_encrypt_transfer, false);
    setOptionEnable(m_rows[VerificationRow], defaults.enable_verification, pc);
    setOptionEnable(m_rows[ScriptsRow], false, pc);
}
