#pragma once
// The exception through which an implementation of a vorel command reports
// that the command failed on the equipment side.
#include <memory>
#include <string>

#include "qam/Export.h"
#include "qam/QamException.h"

namespace qelif {

class QAM_EXPORT QelException : public vek::qam::QamException {
public:
    struct Attributes {
        std::string description;
    };

    QelException() : attributes_(std::make_shared<Attributes>()) {}
    explicit QelException(const std::string& description)
        : attributes_(std::make_shared<Attributes>(Attributes{description})) {}
    // Copies share the attribute record, so a sliced copy keeps the description.
    QelException(const QelException&) = default;
    QelException& operator=(const QelException&) = default;
    ~QelException() override = default;

    // Always "::qelif::QelException"; the description is read with getDesc().
    const char* what() const noexcept override { return "::qelif::QelException"; }
    virtual std::string getDesc() const { return attributes_->description; }

private:
    std::shared_ptr<Attributes> attributes_;
};

}  // namespace qelif
