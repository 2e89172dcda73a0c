/*
 * Holds rows made of a key plus one value per role, and exposes them to QML. The key is served at
 * Qt::UserRole and each named role at the ids that follow it. update() compares a full new list
 * against the current one in three passes: it removes rows whose keys vanished, inserts new rows
 * around the survivors, then emits dataChanged for values that differ. It falls back to a full
 * reset when keys repeat or when survivors changed order. lastUpdate_ records which path was
 * taken.
 */
#include "ui/KeyedListModel.hpp"

#include <QSet>
#include <algorithm>

namespace kalvora::ui {

KeyedListModel::KeyedListModel(QStringList roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int KeyedListModel::role(const QString& name) const {
    const auto i = roles_.indexOf(name);
    // With roles {"name","ping"}, name maps to UserRole+1 and ping to UserRole+2; an unknown name
    // gives -1.
    return i < 0 ? -1 : keyRole + 1 + static_cast<int>(i);
}

int KeyedListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == keyRole)
        return row.key;
    // Role ids map back to value indices by the same offset. A row with fewer values than roles
    // returns an invalid QVariant for the missing ones.
    const int column = role - keyRole - 1;
    if (column < 0 || column >= row.values.size())
        return {};
    return row.values[column];
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
    QHash<int, QByteArray> names{{keyRole, "key"}};
    for (qsizetype i = 0; i < roles_.size(); ++i)
        names.insert(keyRole + 1 + static_cast<int>(i), roles_[i].toUtf8());
    return names;
}

QVariantMap KeyedListModel::get(int row) const {
    QVariantMap map;
    if (row < 0 || row >= count())
        return map;
    const Row& r = rows_[static_cast<std::size_t>(row)];
    map.insert(QStringLiteral("key"), r.key);
    for (qsizetype i = 0; i < roles_.size() && i < r.values.size(); ++i)
        map.insert(roles_[i], r.values[i]);
    return map;
}

int KeyedListModel::indexOfKey(const QString& key) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].key == key)
            return static_cast<int>(i);
    }
    return -1;
}

void KeyedListModel::reset(std::vector<Row> rows) {
    const int before = count();
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    // A reset reports zero removed, inserted and changed rows, with the reset flag set.
    lastUpdate_ = {0, 0, 0, true};
    if (before != count())
        Q_EMIT countChanged();
}

void KeyedListModel::update(std::vector<Row> rows) {
    lastUpdate_ = {};
    const int before = count();
    QSet<QString> newKeys;
    for (const auto& r : rows)
        newKeys.insert(r.key);
    // Duplicate keys make the set smaller than the list. Keys a,b,a give 2 against 3, so the model
    // resets instead of diffing.
    if (newKeys.size() != static_cast<qsizetype>(rows.size())) {
        reset(std::move(rows));  // keys must be unique for a diff
        return;
    }

    // 1. Rows that went away, from the back so that indices stay valid.
    for (int i = count() - 1; i >= 0;) {
        if (newKeys.contains(rows_[static_cast<std::size_t>(i)].key)) {
            --i;
            continue;
        }
        int first = i;
        // Extends the run backwards over consecutive vanished rows, so each run costs one removal
        // signal.
        while (first > 0 && !newKeys.contains(rows_[static_cast<std::size_t>(first - 1)].key))
            --first;
        beginRemoveRows({}, first, i);
        rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
        endRemoveRows();
        lastUpdate_.removed += i - first + 1;
        // Resumes just before the removed run. The rows after it were already checked.
        i = first - 1;
    }

    // 2. What is left must keep its order in the new list; new rows are inserted around it.
    std::size_t kept = 0;
    // Checks that the survivors appear in the new list as an in-order subsequence. With old a,b
    // and new b,a, kept ends at 1 against 2 survivors, and the model resets, since a move cannot
    // be expressed here.
    for (const auto& r : rows) {
        if (kept < rows_.size() && rows_[kept].key == r.key)
            ++kept;
    }
    if (kept != rows_.size()) {
        reset(std::move(rows));
        return;
    }
    // Old a,c and new a,b,c: i=0 matches. At i=1 the survivor is c, so the run stops where the new
    // list reaches c, and b is inserted at 1. Then i=2 matches.
    for (std::size_t i = 0; i < rows.size();) {
        if (i < rows_.size() && rows_[i].key == rows[i].key) {
            ++i;
            continue;
        }
        std::size_t last = i;
        while (last + 1 < rows.size() && !(i < rows_.size() && rows_[i].key == rows[last + 1].key))
            ++last;
        beginInsertRows({}, static_cast<int>(i), static_cast<int>(last));
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        endInsertRows();
        lastUpdate_.inserted += static_cast<int>(last - i + 1);
        i = last + 1;
    }

    // 3. Values that changed in rows that stayed.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // After pass 2, rows_ and rows have the same length and the same key at every index.
        if (rows_[i] == rows[i])
            continue;
        QList<int> changedRoles;
        for (qsizetype c = 0; c < rows[i].values.size(); ++c) {
            // A value counts as changed when it differs or is new. Trailing old values that the
            // new row drops are not listed.
            if (c >= rows_[i].values.size() || rows_[i].values[c] != rows[i].values[c]) {
                changedRoles.append(keyRole + 1 + static_cast<int>(c));
            }
        }
        // The row is moved in; rows[i] is not read again afterwards.
        rows_[i] = std::move(rows[i]);
        const QModelIndex at = index(static_cast<int>(i));
        Q_EMIT dataChanged(at, at, changedRoles);
        ++lastUpdate_.changed;
    }
    // countChanged is emitted once, after all passes, and only when the row count actually
    // differs.
    if (before != count())
        Q_EMIT countChanged();
}

}  // namespace kalvora::ui
