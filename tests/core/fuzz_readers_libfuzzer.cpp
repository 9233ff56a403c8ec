// libFuzzer's entry points for the readers' targets (fuzz_readers.h); built only with clang and
// CASEMIRE_LIBFUZZER, one executable per target.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_readers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char folder[] = "/tmp/vtcasemire-fuzz-XXXXXX";
    if (!::mkdtemp(folder))
        std::abort();
    casemire::fuzz::set_work_dir(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
#if defined(FUZZ_TARGET_result_reader)
    casemire::fuzz::result_reader(data, size);
#else
    // The first byte picks whether the seed's head lies beside the log and whether to append.
    if (size == 0)
        return 0;
    casemire::fuzz::case_log_reader(data + 1, size - 1, (data[0] & 1) != 0, (data[0] & 2) != 0);
#endif
    return 0;
}
