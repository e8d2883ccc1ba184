// The provider-window program, chenglan-webview: the program turns into it (same process, same
// standard input) when started with "--provider-window" and a provider id, so that only this
// process maps WebKitGTK.

#include <string_view>

#include "app/startup.h"
#include "services/provider_window.h"

int main(int argc, char** argv) {
  using namespace jx;
  const std::optional<ProviderWindowId> id = argc == 3 && std::string_view(argv[1]) == kProviderWindowOption
                                                 ? parse_provider_window_id(argv[2])
                                                 : std::nullopt;
  if (!id) {
    show_error_box(kErrorBoxCaption, kUnknownProvider);
    return 0;
  }
  if (std::optional<std::string> failure = run_provider_window_here(*id)) show_error_box(kErrorBoxCaption, *failure);
  return 0;
}
