#include "win32/clipboard_windows/remote_file_data_object.h"

namespace zelko {

IDataObject* CreateRemoteFileDataObject(const std::vector<CBRemoteFileEntry>&,
                                        const RemoteReadOptions&,
                                        std::shared_ptr<PendingRemoteChunks>) {
  return nullptr;
}

}  // namespace zelko
