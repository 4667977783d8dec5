/*
 * Converts transfer rows and offers into the maps QML reads, spelling the two enums as lowercase
 * words. Each toVariant builds a fixed set of keys. Progress is computed by the row at conversion
 * time, and an absent saved path or reason becomes an empty string.
 */
#include "services/files/file_transfer_item.h"

namespace pellory {

QString toString(TransferDirection direction) {
    return direction == TransferDirection::Sending ? QStringLiteral("sending")
                                                   : QStringLiteral("receiving");
}

QString toString(TransferStatus status) {
    switch (status) {
        case TransferStatus::Active:
            return QStringLiteral("active");
        case TransferStatus::Completed:
            return QStringLiteral("completed");
        case TransferStatus::Failed:
            return QStringLiteral("failed");
        case TransferStatus::Cancelled:
            return QStringLiteral("cancelled");
    }
    // Reached only when status holds a value outside the four enumerators; the text is then empty.
    return {};
}

QVariantMap FileTransferItem::toVariant() const {
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("size"), size},
        {QStringLiteral("direction"), toString(direction)},
        {QStringLiteral("transferred"), transferred},
        {QStringLiteral("progress"), progress()},
        {QStringLiteral("status"), toString(status)},
        {QStringLiteral("savedPath"), savedPath.value_or(QString())},
        {QStringLiteral("reason"), reason.value_or(QString())},
    };
}

QVariantMap FileOffer::toVariant() const {
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("size"), size},
        {QStringLiteral("sha"), sha},
    };
}

}  // namespace pellory
