#pragma once
// A QelException that carries its YRK message form, as the command server
// sends it in a reply and the command client rebuilds it from one.
#include <memory>
#include <string>

#include "Qelif.pb.h"
#include "qam/Export.h"
#include "qelif/QelException.h"

namespace qelif::yrk {

class QAM_EXPORT QelExceptionImpl : public QelException {
public:
    using Message = generated::yrk::qelif::QelException;

    // No description field present.
    QelExceptionImpl() : message_(std::make_shared<Message>()) {}

    // The description of e (read through its virtual getDesc), present even
    // when empty.
    explicit QelExceptionImpl(const QelException& e) : QelExceptionImpl(e.getDesc(), true) {}

    // A copy of m, every field with its presence.
    explicit QelExceptionImpl(const Message& m) : QelException(m.description()), message_(std::make_shared<Message>()) {
        message_->CopyFrom(m);
    }

    // Copies share the message and the description record: every copy of a
    // thrown exception, also one sliced to QelException, reads the same text.
    QelExceptionImpl(const QelExceptionImpl&) = default;
    QelExceptionImpl& operator=(const QelExceptionImpl&) = default;
    ~QelExceptionImpl() override = default;

    std::string getDesc() const override { return message_->description(); }

    // The message, for the server to copy into a reply.
    const Message& getMessage() const { return *message_; }

private:
    QelExceptionImpl(const std::string& description, bool)
        : QelException(description), message_(std::make_shared<Message>()) {
        message_->set_description(description);
    }

    std::shared_ptr<Message> message_;
};

}  // namespace qelif::yrk
