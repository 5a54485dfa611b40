#pragma once
// The middleware cores log their warnings and errors through log4cplus. An
// application that configures no logging would otherwise lose them all and see
// log4cplus's own complaint about missing appenders instead; the first qam
// core of a process gives such an application a console on stderr for
// warnings and errors. An application that has configured logging keeps its
// configuration untouched.

namespace vek::qam::detail {

// Installs the console default once per process, unless some logger already
// has an appender.
void installDefaultLogging();

}  // namespace vek::qam::detail
