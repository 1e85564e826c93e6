#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <vector>

class QHBoxLayout;
class QLabel;
class QSignalMapper;
class VaneButton;
class VaneIconButton;

// Paging state of a list: rows per page, number of items and the 1-based
// current page. The setters store what they are given; the owner keeps the
// row limit positive.
class VanePagingModel : public QObject {
    Q_OBJECT
public:
    VanePagingModel(int rowLimit, QObject *parent = nullptr);

    int rowLimit() const { return m_rowLimit; }
    void setRowLimit(int rowLimit) { m_rowLimit = rowLimit; }
    int itemCount() const { return m_itemCount; }
    void setItemCount(int count) { m_itemCount = count; }
    int nowPage() const { return m_nowPage; }
    void setNowPage(int page) { m_nowPage = page; }

    int pageCount() const;
    int startItem() const;

private:
    int m_rowLimit;
    int m_itemCount = 0;
    int m_nowPage = 1;
};

struct PagingFooterInfo {
    QString text;
    // Logical pixels; 0 keeps the label's natural width.
    int width = 0;
};

// Footer of a paged list: first / five back / five page numbers / five
// forward / last, a refresh button and right-aligned footer texts. Only user
// clicks announce a page change; the setters are silent.
class VanePagingBar : public QWidget {
    Q_OBJECT
public:
    VanePagingBar(VanePagingModel *model, QWidget *parent = nullptr);

    void setItemCount(int count);
    void setPage(int page);
    void reset();
    void setRefreshButtonHidden(bool hidden);
    void setFooterText(const QString &text);
    void setFooterInfo(const PagingFooterInfo &info);
    void setFooterInfos(const std::vector<PagingFooterInfo> &infos);

signals:
    void sigPageChanged();
    void sigRefresh();

public slots:
    void pageClick(int page);
    void next_5_page();
    void prev_5_page();
    void first_page();
    void last_page();

private:
    VanePagingModel *m_model;
    QHBoxLayout *m_mainLayout;
    QHBoxLayout *m_footerLayout;
    VaneIconButton *m_firstButton;
    VaneIconButton *m_prev5Button;
    VaneIconButton *m_next5Button;
    VaneIconButton *m_lastButton;
    VaneButton *m_pageButtons[5];
    QList<QLabel *> m_footerLabels;
    VaneIconButton *m_refreshButton;
    QSignalMapper *m_mapper;
};
