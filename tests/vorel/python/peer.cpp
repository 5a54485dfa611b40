// The C++ side of the Python module tests and of the Python latency
// benchmark, driven through the qam core by URI like any application:
//
//   vorel_py_peer serve PORT     serves the seven interfaces (synchronous
//                                implementations) as /<I> at yrk://127.0.0.1:PORT,
//                                prints READY, and serves until stdin closes
//   vorel_py_peer client PORT    reads calls from stdin, one a line:
//                                  sync|async <I>[/<name>] <Method> <argument>
//                                to the service /<name> (default /<I>), and
//                                answers each with one line:
//                                  OK <hex of the reply> | ERR <class> <hex of the text>
//   vorel_py_peer bench PORT N   N synchronous AltCmds.Move calls; prints the
//                                median latency in microseconds
//
// Arguments: "-" none, "d:<double>", "b:0|1", "e:<number>", "s:<hex bytes>",
// "n:" an empty data entity, "<Type>:<f1>,<f2>,..." a data entity created
// through the core with its fields in field order (strings as hex).
// The served implementation echoes "<I>.<Method>(<argument>)" in the same
// notation; a string argument "qel:<text>" makes it throw QelException(text),
// "sleep:<ms>" makes it sleep first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/ZocFactory.h"
#include "qam/rr/YrkServer.h"
#include "qelif/QelException.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/DataTypes.h"
#include "vorel/VorelTypeTraits.h"

namespace {

using namespace std::chrono_literals;
// Command-line peer that serves echoing implementations of every vorel command interface, acts as
// a line-driven client against them, or times Move calls; main builds the shared base URI and
// picks the mode. Macros from the vorel headers expand once per interface and per method to
// generate the Served classes, their registration and the call dispatchers, while PEER_ENTITY
// generates text conversion of data entities in both directions. factory and base are shared by
// all modes, and base must be set before anything builds a URI or entity. Client connections are
// cached in clients and closed once stdin ends.
vek::qam::ZocFactory factory;
std::string base;  // yrk://127.0.0.1:PORT/

// Lower-case pairs with no separators: "on" becomes "6f6e". unhex reverses it.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads two digits at a time; an odd trailing digit is dropped, and a pair std::stoi cannot read
// throws, which the client reports as ERR std::exception through outcome.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// %.17g prints enough digits for std::stod to give back the same double; 0.1 prints as
// 0.10000000000000001.
std::string number(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// std::getline drops a trailing empty piece: "a,,b" gives three parts, "a,b," gives two, and empty
// text gives none.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// Field values of a data entity in the argument notation, and back.
#define PEER_FIELD_TEXT_DOUBLE(e, A) number(e.get##A())
#define PEER_FIELD_TEXT_STRING(e, A) hex(e.get##A())
#define PEER_FIELD_TEXT_ENUM(e, A) std::to_string(static_cast<unsigned>(e.get##A()))
// Expanded once per field inside EntityText::of, pushing that field's text, taken from the local
// entity, onto the local parts. Enumerations are written as their unsigned number.
#define PEER_FIELD_TEXT(Kind, FieldType, A, f) parts.push_back(PEER_FIELD_TEXT_##Kind(entity, A));
#define PEER_FIELD_SET_DOUBLE(e, FT, A, v) e.set##A(std::stod(v))
#define PEER_FIELD_SET_STRING(e, FT, A, v) e.set##A(unhex(v))
#define PEER_FIELD_SET_ENUM(e, FT, A, v) e.set##A(static_cast<vorel::FT>(std::stoul(v)))
// i advances for every field, even one with no value, so values line up with fields by position;
// missing trailing values leave defaults and extra values are ignored.
#define PEER_FIELD_SET(Kind, FieldType, A, f) \
    if (i < values.size())                    \
        PEER_FIELD_SET_##Kind(entity, FieldType, A, values[i]);  \
    ++i;

// Only the six specialisations below exist, so echoing or parsing any other entity type fails to
// compile.
template <class T>
struct EntityText;
// of writes the type name, a colon, then the field texts joined by commas, giving "T:v1,v2". make
// creates the entity through factory at base + "data" before filling it, so it needs base set.
#define PEER_ENTITY(T)                                                                            \
    template <>                                                                                   \
    struct EntityText<vorel::T> {                                                                 \
        static std::string of(const vorel::T& entity) {                                           \
            std::vector<std::string> parts;                                                       \
            VOREL_##T##_FIELDS_OF(PEER_FIELD_TEXT)                                                \
            std::string out = #T ":";                                                             \
            for (std::size_t k = 0; k < parts.size(); ++k)                                        \
                out += (k ? "," : "") + parts[k];                                                 \
            return out;                                                                           \
        }                                                                                         \
        static std::shared_ptr<vorel::T> make(const std::string& text) {                          \
            std::shared_ptr<vorel::T> made = factory.createDataEntity<vorel::T>(base + "data");   \
            auto& entity = *made;                                                                 \
            const auto values = split(text, ',');                                                 \
            std::size_t i = 0;                                                                    \
            VOREL_##T##_FIELDS_OF(PEER_FIELD_SET)                                                 \
            return made;                                                                          \
        }                                                                                         \
    };
// These aliases let PEER_ENTITY paste the type name as written and still reach the upper-case
// field-list macros.
#define VOREL_AltAz_FIELDS_OF VOREL_ALTAZ_FIELDS
#define VOREL_RaDec_FIELDS_OF VOREL_RADEC_FIELDS
#define VOREL_XY_FIELDS_OF VOREL_XY_FIELDS
#define VOREL_PresetArgs_FIELDS_OF VOREL_PRESETARGS_FIELDS
#define VOREL_AltForwardCommandParam_FIELDS_OF VOREL_ALTFORWARDCOMMANDPARAM_FIELDS
#define VOREL_AzForwardCommandParam_FIELDS_OF VOREL_AZFORWARDCOMMANDPARAM_FIELDS
PEER_ENTITY(AltAz)
PEER_ENTITY(RaDec)
PEER_ENTITY(XY)
PEER_ENTITY(PresetArgs)
PEER_ENTITY(AltForwardCommandParam)
PEER_ENTITY(AzForwardCommandParam)

// The argument of a served call, in the notation, with the special strings.
std::string echoNone() { return "-"; }
// Each overload writes the same notation that the client's argument parsers read, so a reply shows
// exactly what arrived.
std::string echo(double v) { return "d:" + number(v); }
std::string echo(bool v) { return v ? "b:1" : "b:0"; }
std::string echo(vorel::AltForwardCommandId v) { return "e:" + std::to_string(static_cast<unsigned>(v)); }
std::string echo(vorel::AzForwardCommandId v) { return "e:" + std::to_string(static_cast<unsigned>(v)); }
// rfind(prefix, 0) == 0 tests for a prefix. "qel:" throws with the rest as its text; "sleep:"
// waits and then still echoes the whole string, prefix included.
std::string echo(const std::string& v) {
    if (v.rfind("qel:", 0) == 0)
        throw qelif::QelException(v.substr(4));
    if (v.rfind("sleep:", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(v.substr(6))));
    return "s:" + hex(v);
}
template <class T>
std::string echo(const std::shared_ptr<T>& v) {
    return v ? EntityText<T>::of(*v) : "n:";
}

// Each kind maps to an echo expression; NONE ignores f so methods without a parameter echo "-".
#define PEER_ECHO_NONE(f) echoNone()
#define PEER_ECHO_VALUE(f) echo(f)
#define PEER_ECHO_STRING(f) echo(f)
#define PEER_ECHO_ENUM(f) echo(f)
#define PEER_ECHO_ENTITY(f) echo(f)
// Each method returns the interface, method and echoed argument; AltCmds.Move with 0.5 returns
// "AltCmds.Move(d:0.5)".
#define PEER_SERVED_METHOD(I, N, M, m, K, T, f, fl) \
    std::string M(VOREL_PARAM(K, T, f)) override { return #I "." #M "(" + PEER_ECHO_##K(f) + ")"; }
#define PEER_SERVED(I, Hash, Methods)                    \
    class Served##I : public vorel::I {                  \
    public:                                              \
        Methods(PEER_SERVED_METHOD)                      \
    };
VOREL_COMMAND_INTERFACES(PEER_SERVED)

int serve() {
    // The core's object for the base URI is cast to YrkQam to reach its server for the same URI.
    auto qam = std::dynamic_pointer_cast<vek::qam::YrkQam>(factory.getQam(base));
    auto server = qam->getServer(vek::qam::Uri(base));
// Each Served class is registered under its interface's own name, which is where the client's
// default name points.
#define PEER_REGISTER(I, Hash, Methods) \
    server->registerService("vorel", #I, #I, std::make_shared<Served##I>());
    VOREL_COMMAND_INTERFACES(PEER_REGISTER)
    std::cout << "READY" << std::endl;
    std::string line;
    // Lines read are discarded; the loop only waits for stdin to close before closing the server.
    while (std::getline(std::cin, line)) {
    }
    server->close();
    return 0;
}

// Argument parsing for the client, by kind.
template <class T>
T argument(const std::string& text);
// substr(2) skips the two-character kind prefix without checking it; for bool, anything other than
// "1" is false.
template <>
double argument<double>(const std::string& text) { return std::stod(text.substr(2)); }
template <>
bool argument<bool>(const std::string& text) { return text.substr(2) == "1"; }
template <>
std::string argument<std::string>(const std::string& text) { return unhex(text.substr(2)); }
template <>
vorel::AltForwardCommandId argument<vorel::AltForwardCommandId>(const std::string& text) {
    return static_cast<vorel::AltForwardCommandId>(std::stoul(text.substr(2)));
}
template <>
vorel::AzForwardCommandId argument<vorel::AzForwardCommandId>(const std::string& text) {
    return static_cast<vorel::AzForwardCommandId>(std::stoul(text.substr(2)));
}
template <class T>
std::shared_ptr<T> entityArgument(const std::string& text) {
    // "n:" sends a null entity; otherwise everything after the first colon is parsed as values,
    // and the type name before it is not compared with T.
    if (text == "n:")
        return nullptr;
    return EntityText<T>::make(text.substr(text.find(':') + 1));
}

// Expands to nothing, so methods without a parameter are called with no arguments and arg goes
// unused.
#define PEER_ARG_NONE(T, f)
#define PEER_ARG_VALUE(T, f) argument<T>(arg)
#define PEER_ARG_STRING(T, f) argument<std::string>(arg)
#define PEER_ARG_ENUM(T, f) argument<vorel::T>(arg)
#define PEER_ARG_ENTITY(T, f) entityArgument<vorel::T>(arg)
// A chain of name comparisons; the first match calls the method and returns its result.
#define PEER_CALL_CASE(I, N, M, m, K, T, f, fl) \
    if (method == #M)                           \
        return client.M(PEER_ARG_##K(T, f));

// Two overloads per interface, for the sync and async clients; the async one returns the call's
// future. (void)arg avoids an unused warning when no method takes an argument, and an unknown
// method ends in a runtime_error.
#define PEER_CALLERS(I, Hash, Methods)                                                             \
    std::string call##I(vorel::I##Sync& client, const std::string& method, const std::string& arg) { \
        (void)arg;                                                                                 \
        Methods(PEER_CALL_CASE) throw std::runtime_error("no method " + method);                   \
    }                                                                                              \
    vek::qam::future<std::string> call##I(vorel::I##Async& client, const std::string& method,      \
                                          const std::string& arg) {                                \
        (void)arg;                                                                                 \
        Methods(PEER_CALL_CASE) throw std::runtime_error("no method " + method);                   \
    }
VOREL_COMMAND_INTERFACES(PEER_CALLERS)

std::map<std::string, std::shared_ptr<vek::qam::rr::ClientRrEntity>> clients;

// Keys carry the variant and service name, so sync and async clients to one service stay separate
// and each is connected once, waiting up to ten seconds. If one name is later used with another
// interface, the dynamic_cast throws std::bad_cast, reported as ERR std::exception.
template <class C>
C& client(const std::string& key, const std::string& interface) {
    auto& slot = clients[key];
    if (!slot) {
        std::shared_ptr<C> made = factory.getClient<C>(base + interface, {}, {});
        made->asyncConnect().wait_for(boost::chrono::seconds(10));
        slot = made;
    }
    return dynamic_cast<C&>(*slot);
}

// The specific handlers come before QamException and std::exception because the first matching
// handler wins; QelException reports getDesc() rather than what().
std::string outcome(const std::function<std::string()>& call) {
    try {
        return "OK " + hex(call());
    } catch (const qelif::QelException& e) {
        return "ERR QelException " + hex(e.getDesc());
    } catch (const vek::qam::DataEntityNullException& e) {
        return "ERR DataEntityNullException " + hex(e.what());
    } catch (const vek::qam::TimeoutException& e) {
        return "ERR TimeoutException " + hex(e.what());
    } catch (const vek::qam::IllegalStateException& e) {
        return "ERR IllegalStateException " + hex(e.what());
    } catch (const vek::qam::UnhandledRemoteException& e) {
        return "ERR UnhandledRemoteException " + hex(e.what());
    } catch (const vek::qam::QamException& e) {
        return "ERR QamException " + hex(e.what());
    } catch (const std::exception& e) {
        return "ERR std::exception " + hex(e.what());
    } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        return "ERR unknown " + hex("");
    }
}

// Missing tokens stay empty, and any variant other than "sync" takes the async path.
// "AltCmds/alt2" calls interface AltCmds at service alt2.
int client() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string variant, interface, method, arg;
        in >> variant >> interface >> method >> arg;
        std::string name = interface;
        if (const auto slash = interface.find('/'); slash != std::string::npos) {
            name = interface.substr(slash + 1);
            interface.resize(slash);
        }
        // Wrapping the dispatch in outcome turns every failure, including an unknown interface,
        // into one ERR line, so each input line gets exactly one answer.
        std::string result = outcome([&]() -> std::string {
#define PEER_DISPATCH(I, Hash, Methods)                                                         \
    if (interface == #I) {                                                                      \
        if (variant == "sync")                                                                  \
            return call##I(client<vorel::I##Sync>("sync " + name, name), method, arg);           \
        return call##I(client<vorel::I##Async>("async " + name, name), method, arg).get();       \
    }
            VOREL_COMMAND_INTERFACES(PEER_DISPATCH)
            throw std::runtime_error("no interface " + interface);
        });
        // endl flushes so a driver reading line by line sees each answer immediately.
        std::cout << result << std::endl;
    }
    // Runs once stdin ends, closing every cached client.
    for (auto& [key, c] : clients)
        c->close();
    return 0;
}

// n/10 untimed warm-up calls run first. nth_element puts the median at n/2, the upper middle for
// even n, so n must be at least 1.
int bench(int n) {
    auto alt = factory.getClient<vorel::AltCmdsSync>(base + "AltCmds", {}, {});
    alt->asyncConnect().wait_for(boost::chrono::seconds(10));
    for (int i = 0; i < n / 10; ++i)
        alt->Move(1.0);
    std::vector<double> micros;
    micros.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        alt->Move(static_cast<double>(i));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(micros.begin(), micros.begin() + n / 2, micros.end());
    std::cout << micros[n / 2] << std::endl;
    alt->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: vorel_py_peer serve|client|bench PORT [N]\n";
        return 2;
    }
    const std::string mode = argv[1];
    base = std::string("yrk://127.0.0.1:") + argv[2] + "/";
    if (mode == "serve")
        return serve();
    if (mode == "client")
        return client();
    if (mode == "bench" && argc > 3)
        return bench(std::stoi(argv[3]));
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
