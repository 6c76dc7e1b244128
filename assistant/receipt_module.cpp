#include "assistant/receipt_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace brivantelo::assistant {
namespace {

struct LoadedModule {
  std::string path;
  bool tried = false;
  ReceiptTextFunction read = nullptr;
  std::string failure;

  void Load() {
    tried = true;
    if (path.empty()) {
      failure = "the receipt module's place is unknown";
      return;
    }
    // The module stays loaded until the process ends: it is used at most
    // once per run.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* message = ::dlerror();
      failure = message ? message : "cannot load " + path;
      return;
    }
    using Entry = ReceiptTextFunction (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kReceiptModuleEntry));
    if (entry == nullptr) {
      failure = path + " has no " + kReceiptModuleEntry;
      return;
    }
    read = entry();
  }
};

}  // namespace

ReceiptReader ModuleReceiptReader(std::string module_path) {
  auto module = std::make_shared<LoadedModule>();
  module->path = std::move(module_path);
  return [module](
             std::span<const std::uint8_t> document) -> std::expected<std::string, ReceiptFailure> {
    if (!module->tried) module->Load();
    if (module->read == nullptr) {
      return std::unexpected(ReceiptFailure{std::nullopt, module->failure});
    }
    return module->read(document);
  };
}

std::string ReceiptModuleBesideProgram() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Never a bare name: dlopen would search the library path for it.
  if (error) return "";
  return (program.parent_path() / kReceiptModuleName).string();
}

}  // namespace brivantelo::assistant
