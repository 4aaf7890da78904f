// Anchor unit of the foundation library, so the archive is never empty.
namespace velmor { namespace lumo { extern const int kLibraryVersion = 1; } }
