// New drafts made from an existing message: a reply to its sender and a forward of its text and files.
#include <QFile>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>

#include "ClientDirWrapper.h"
#include "JobWrapper.h"
#include "ModelText.h"
#include "jobdirs.h"

void GenerateReplyMessage(const char* text, char* dst, size_t dstSize) {
    if (!dst || dstSize == 0) return;
    size_t out = 0;
    bool cut = false;
    char pending = '\0';  // the first byte that did not fit
    auto put = [&](char c) {
        if (out + 1 >= dstSize) {
            cut = true;
            pending = c;
            return false;
        }
        dst[out++] = c;
        return true;
    };
    if (put('>') && text) {
        for (const char* p = text; *p; ++p) {
            if (!put(*p)) break;
            if (*p == '\n' && !put('>')) break;
        }
    }
    if (cut) {
        // Never leave half a character at the end; the byte that did not fit shows whether one was split.
        dst[out] = pending;
        out = model_text::CutAtCharBoundary(dst, out + 1, out);
    }
    dst[out] = '\0';
}

namespace {

// The quoted text of a message, or an empty one when the buffer is not available or the result is
// not UTF-8.
QString QuotedText(const char* text) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kReplyMessageBufferSize]);
    if (!buf) return QString(QLatin1String(""));
    GenerateReplyMessage(text, buf.get(), kReplyMessageBufferSize);
    size_t n = strlen(buf.get());
    if (!model_text::IsValidUtf8(buf.get(), n)) return QString(QLatin1String(""));
    return QString::fromUtf8(buf.get(), static_cast<qsizetype>(n));
}

}  // namespace

std::unique_ptr<JobWrapper> JobWrapper::replyingJob() const {
    auto draft = emptyOutgoingJob();
    // A received message is answered from the account it arrived in.
    QString account = isInboundMessage() ? mJobEmailAddress : QString();
    if (!account.isEmpty())
        draft->setSenderEmail(account);
    else if (mJob.nReceivers >= 1)
        draft->setSenderEmail(model_text::FromRecord(mJob.receiverEmail[0]));
    draft->setRecipientEmails(senderEmail());
    draft->setMessageText(QuotedText(mJob.msg));
    draft->setMessageSubject(QLatin1String("RE: ") + messageSubject());
    return draft;
}

std::unique_ptr<JobWrapper> JobWrapper::forwardingJob() const {
    auto draft = emptyOutgoingJob();
    if (isInboundMessage()) {
        if (!mJobEmailAddress.isEmpty())
            draft->setSenderEmail(mJobEmailAddress);
        else if (mJob.nReceivers >= 1)
            draft->setSenderEmail(model_text::FromRecord(mJob.receiverEmail[0]));
    } else {
        draft->setSenderEmail(senderEmail());
    }
    draft->setMessageText(QuotedText(mJob.msg));
    draft->setMessageSubject(QLatin1String("FWD: ") + messageSubject());

    QString files = ClientDirWrapper::sharedInstance()->jobFilesPathForEmail(jobEmailAddress(), mJobLocation,
                                                                             nativeJobID());
    struct stat st;
    if (!files.isNull() && stat(QFile::encodeName(files).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        bool forks = false;
        draft->addAttachmentsWithFullPaths(QStringList{files}, &forks);
    } else if (!isInboundMessage() && mJob.attachmentInfo && draft->mJob.attachmentInfo) {
        // Received entry names are never taken as local paths; a sent message's are its composed paths.
        const MsgAttachmentInfo* from = mJob.attachmentInfo;
        MsgAttachmentInfo* to = draft->mJob.attachmentInfo;
        int n = from->nAtts < 0 ? 0 : (from->nAtts > kMaxAttEntries ? kMaxAttEntries : from->nAtts);
        SetAttachmentCount(to, n);
        for (int i = 0; i < n; ++i) {
            SetAttachmentName(to, i, AttachmentNameAt(from, i));
            to->attFileSize[i] = from->attFileSize[i];
        }
    }
    return draft;
}
