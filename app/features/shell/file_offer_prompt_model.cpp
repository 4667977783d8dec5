/*
 * Shows at most one pending file offer from FileTransferService and turns the user's answer into
 * acceptOffer or rejectOffer. Every service change re-runs refresh, which keeps the shown offer
 * while it is still pending and otherwise moves on to the front of pendingOffers().
 */
#include "features/shell/file_offer_prompt_model.h"

#include <algorithm>
#include <utility>

#include "features/shell/text_formats.h"
#include "services/files/file_transfer_service.h"

namespace pellory {

FileOfferPromptModel::FileOfferPromptModel(FileTransferService& files, QObject* parent)
    : QObject(parent), files_(files) {
    connect(&files_, &FileTransferService::changed, this, &FileOfferPromptModel::refresh);
    refresh();
}

QString FileOfferPromptModel::message() const {
    if (!shown_) return {};
    return QStringLiteral("The remote side wants to send you \"%1\" (%2). Accept it?")
        .arg(shown_->name, formatBytes(shown_->size));
}

// Emits changed only when the shown offer changes. A still-pending offer returns early, a vanished
// one with nothing left emits once, and a replacement emits once at the end.
void FileOfferPromptModel::refresh() {
    const auto offers = files_.pendingOffers();
    if (shown_) {
        const bool stillPending = std::any_of(
            offers.begin(), offers.end(), [&](const FileOffer& o) { return o.id == shown_->id; });
        if (stillPending) return;
        shown_.reset();
        if (offers.isEmpty()) emit changed();
    }
    if (offers.isEmpty()) return;
    shown_ = offers.front();
    emit changed();
}

void FileOfferPromptModel::accept() {
    if (!shown_) return;
    // The offer is cleared and changed emitted before the service call, so the prompt closes at
    // once. The closing refresh then shows the next pending offer, if there is one.
    const QString id = std::exchange(shown_, std::nullopt)->id;
    emit changed();
    files_.acceptOffer(id);
    refresh();
}

void FileOfferPromptModel::decline() {
    if (!shown_) return;
    const QString id = std::exchange(shown_, std::nullopt)->id;
    emit changed();
    files_.rejectOffer(id);
    refresh();
}

}  // namespace pellory
