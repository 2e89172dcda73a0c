#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <vector>

namespace kalvora::ui {

// A list model of rows identified by a key, for the views' repeaters. update() takes the whole
// new list and tells the views only what changed (rows removed, rows inserted, values changed),
// so a latency flush over 50 students repaints the labels that moved, not every delegate.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

  public:
    struct Row {
        QString key;
        QVector<QVariant> values;  // one per role, in the order the roles were given
        bool operator==(const Row&) const = default;
    };

    // Role names as QML reads them (`model.name`); "key" is added for the row's key.
    explicit KeyedListModel(QStringList roles, QObject* parent = nullptr);

    void update(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }
    int count() const { return static_cast<int>(rows_.size()); }
    int role(const QString& name) const;

    // One row as a map of role name → value (tests, and views outside a delegate).
    Q_INVOKABLE QVariantMap get(int row) const;
    Q_INVOKABLE int indexOfKey(const QString& key) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // How the last update() reached the views (tests of the incremental rule).
    struct UpdateStats {
        int removed = 0;
        int inserted = 0;
        int changed = 0;
        bool reset = false;
    };
    const UpdateStats& lastUpdate() const { return lastUpdate_; }

  signals:
    void countChanged();

  private:
    static constexpr int keyRole = Qt::UserRole;

    void reset(std::vector<Row> rows);

    QStringList roles_;
    std::vector<Row> rows_;
    UpdateStats lastUpdate_;
};

}  // namespace kalvora::ui
