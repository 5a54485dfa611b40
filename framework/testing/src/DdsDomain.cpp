#include "qam/testing/DdsDomain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vek::qam::testing {

int reserveDdsDomainId() {
    // One lock file per id; the kernel drops a lock with its process, so a
    // crashed test frees its id. The descriptor stays open on purpose.
    const std::string dir = "/tmp/qam-dds-domains";
    ::mkdir(dir.c_str(), 0777);
    ::chmod(dir.c_str(), 0777);
    for (int id = 1; id <= 232; ++id) {
        const std::string path = dir + "/" + std::to_string(id);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return id;
        ::close(fd);
    }
    throw std::runtime_error("no free DDS domain id");
}

}  // namespace vek::qam::testing
