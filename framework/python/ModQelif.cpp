// Stand-in for ModQelif, the Python module of the qelif interface: the status
// parameters every vorel status type carries, and the interface's exception.
#include "qam/python/QamBindings.h"

#include "qelif/CommonSvParameters.h"
#include "qelif/QelException.h"

namespace py = pybind11;
namespace bindings = vek::qam::bindings;

namespace {

// The values of a CommonSvParameters created from Python, before it is handed
// to an entity (whose setter copies them).
class CommonSvParametersValue final : public qelif::CommonSvParameters {
public:
    std::unique_ptr<qelif::CommonSvParameters> clone() const override {
        return std::make_unique<CommonSvParametersValue>(*this);
    }
    bool keyEquals(const qelif::CommonSvParameters&) const override { return false; }
    std::unique_ptr<qelif::CommonSvParameters> cloneKey() const override {
        return std::make_unique<CommonSvParametersValue>();
    }
    bool hasKey() const override { return false; }
    double getTimestamp() const override { return timestamp_; }
    void setTimestamp(double timestamp) override { timestamp_ = timestamp; }
    bool getQuality() const override { return quality_; }
    void setQuality(bool quality) override { quality_ = quality; }
    std::string getDisplay_value() const override { return displayValue_; }
    void setDisplay_value(const std::string& displayValue) override { displayValue_ = displayValue; }

private:
    double timestamp_ = 0.0;
    bool quality_ = false;
    std::string displayValue_;
};

py::object& qelExceptionClass() {
    static py::object* cls = new py::object;  // lives as long as the interpreter
    return *cls;
}

}  // namespace

PYBIND11_MODULE(ModQelif, m) {
    m.doc() = "Python module of the qelif interface";
    py::object qamException = py::module_::import("pyqamapi").attr("QamException");

    py::object cls = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "ModQelif.QelException", "The interface's own failure, with a description", qamException.ptr(), nullptr));
    if (!cls)
        throw py::error_already_set();
    cls.attr("_cpp_exception_factory") = py::cpp_function(
        [](py::object, py::list args) {
            const std::string description = args.empty() ? std::string() : py::str(args[0]).cast<std::string>();
            return bindings::QamPythonExceptionObjectPtr(
                std::make_unique<bindings::QamPythonExceptionObjectOf<qelif::QelException>>(
                    qelif::QelException(description)));
        },
        py::is_method(cls), py::name("_cpp_exception_factory"));
    m.attr("QelException") = cls;
    qelExceptionClass() = cls;
    // Registered after pyqamapi's, so it is asked first: a QelException
    // becomes this class with its description, not a plain QamException.
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p)
            return;
        try {
            std::rethrow_exception(p);
        } catch (const qelif::QelException& e) {
            PyErr_SetString(qelExceptionClass().ptr(), e.getDesc().c_str());
        }
    });

    py::class_<qelif::CommonSvParameters, std::shared_ptr<qelif::CommonSvParameters>>(
        m, "CommonSvParameters", "Status parameters common to every status type")
        .def(py::init([] { return std::shared_ptr<qelif::CommonSvParameters>(new CommonSvParametersValue); }))
        .def("getTimestamp", &qelif::CommonSvParameters::getTimestamp)
        .def("setTimestamp", &qelif::CommonSvParameters::setTimestamp)
        .def("getQuality", &qelif::CommonSvParameters::getQuality)
        .def("setQuality", &qelif::CommonSvParameters::setQuality)
        .def("getDisplay_value", &qelif::CommonSvParameters::getDisplay_value)
        .def("setDisplay_value", &qelif::CommonSvParameters::setDisplay_value);
}
