#include "vornserver/attributes/trGetStorageSize.h"

#include <charconv>

#include "vesk/command/command.h"
#include "vesk/process/process.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

int64_t kibField(const std::vector<std::string>& fields, size_t i) {
    if (i >= fields.size()) return 0;
    int64_t value = 0;
    const std::string& f = fields[i];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    if (ec != std::errc() || end != f.data() + f.size()) return 0;
    return value * 1024;
}

}  // namespace

std::pair<int64_t, int64_t> dfSizes(const std::string& dfOutput) {
    auto lines = vesk::command::parse::Lines(dfOutput);
    if (lines.size() < 2) return {0, 0};
    auto fields = vesk::command::parse::Fields(lines[1]);
    return {kibField(fields, 1), kibField(fields, 2)};
}

void trGetStorageSize::setVars() {
    sessionbase::setVars();
    res.push_back(&size);
    res.push_back(&usedSize);
}

bool trGetStorageSize::process(session&) {
    // A failing df answers 0 and 0.
    vesk::process::Command df;
    df.program = "df";
    df.args = {common.VornServerInfo.ServerInfo.ServicePath};
    auto run = vesk::process::run(df);
    auto [total, used] = dfSizes(run.value.out);
    size.v = total;
    usedSize.v = used;
    return succeed();
}

}  // namespace vorn
