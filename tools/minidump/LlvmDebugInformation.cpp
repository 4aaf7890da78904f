// The native build's reader of debug information: LLVM's DWARF and PDB
// libraries, with inlined calls. Compiled only where CMake found LLVM.
#include "tools/minidump/DebugInformation.h"

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/PDB/IPDBEnumChildren.h>
#include <llvm/DebugInfo/PDB/IPDBLineNumber.h>
#include <llvm/DebugInfo/PDB/IPDBSession.h>
#include <llvm/DebugInfo/PDB/IPDBSourceFile.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/PDBSymbol.h>
#include <llvm/DebugInfo/PDB/PDBSymbolFunc.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include "tools/minidump/ModuleImages.h"

namespace minidump {
namespace {

// Bad debug information is read as far as it is sound; LLVM's complaints
// about the rest are not the report's.
void ignoreError(llvm::Error error) { llvm::consumeError(std::move(error)); }

std::string functionName(const char* name) {
    if (!name || !*name || std::string(name) == llvm::DILineInfo::BadString) return std::string();
    return readableFunctionName(name);
}

class LlvmDwarf : public DebugInformation {
public:
    explicit LlvmDwarf(DwarfSections sections) : sections_(std::move(sections)) {
        llvm::StringMap<std::unique_ptr<llvm::MemoryBuffer>> buffers;
        for (const auto& [name, bytes] : sections_.sections)
            buffers[name] = llvm::MemoryBuffer::getMemBuffer(
                llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name, false);
        context_ = llvm::DWARFContext::create(buffers, 8, true, ignoreError, ignoreError);
    }

    bool usable() const { return context_ && context_->getNumCompileUnits() > 0; }

    std::vector<SourceFrame> framesAt(uint32_t rva) const override {
        llvm::DILineInfoSpecifier specifier(llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
                                            llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName);
        const llvm::object::SectionedAddress address{sections_.imageBase + rva,
                                                     llvm::object::SectionedAddress::UndefSection};
        llvm::DIInliningInfo inlining = context_->getInliningInfoForAddress(address, specifier);
        std::vector<SourceFrame> frames;
        for (uint32_t i = 0; i < inlining.getNumberOfFrames(); ++i) {
            const llvm::DILineInfo& line = inlining.getFrame(i);
            if (line.FileName == llvm::DILineInfo::BadString && line.Line == 0) continue;
            SourceFrame frame;
            frame.function = functionName(line.FunctionName.c_str());
            if (line.FileName != llvm::DILineInfo::BadString) frame.file = line.FileName;
            frame.line = line.Line;
            frame.column = line.Column;
            frames.push_back(std::move(frame));
        }
        return frames;
    }
    const char* reader() const override { return "DWARF (LLVM)"; }

private:
    DwarfSections sections_;  // the buffers LLVM reads point into these
    std::unique_ptr<llvm::DWARFContext> context_;
};

// Lines from the PDB's line tables (PdbFile), which LLVM 14's native
// session does not always find for the first bytes of a module's code;
// the calls inlined at an address from LLVM.
class LlvmPdb : public DebugInformation {
public:
    LlvmPdb(const PdbFile& pdb, const std::vector<ImageSection>& sections)
        : bytes_(pdb.bytes()), lines_(openPdbLineTable(pdb, sections)) {
        std::unique_ptr<llvm::MemoryBuffer> buffer = llvm::MemoryBuffer::getMemBuffer(
            llvm::StringRef(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()), "pdb", false);
        if (llvm::Error error = llvm::pdb::NativeSession::createFromPdb(std::move(buffer), session_)) {
            ignoreError(std::move(error));
            session_.reset();
            return;
        }
        // Addresses are RVAs: the image loads at 0 as far as the session knows.
        session_->setLoadAddress(0);
    }

    bool usable() const { return session_ != nullptr && lines_ != nullptr; }

    std::vector<SourceFrame> framesAt(uint32_t rva) const override {
        std::vector<SourceFrame> outer = lines_->framesAt(rva);
        std::vector<SourceFrame> frames;
        std::unique_ptr<llvm::pdb::PDBSymbol> function =
            session_->findSymbolByRVA(rva, llvm::pdb::PDB_SymType::Function);
        if (function) {
            // The calls inlined at the address, innermost first.
            if (std::unique_ptr<llvm::pdb::IPDBEnumSymbols> inlined = function->findInlineFramesByVA(rva)) {
                while (std::unique_ptr<llvm::pdb::PDBSymbol> site = inlined->getNext()) {
                    std::unique_ptr<llvm::pdb::IPDBEnumLineNumbers> siteLines = site->findInlineeLinesByVA(rva, 1);
                    if (!siteLines || siteLines->getChildCount() == 0) break;
                    frames.push_back(frameOf(site->getName(), *siteLines->getNext()));
                }
            }
        }
        if (outer.empty() && frames.empty()) return frames;
        // clang's line table leaves out the code of a call it inlined: the
        // function that holds it then has no line there.
        SourceFrame holder = outer.empty() ? SourceFrame() : std::move(outer.front());
        if (function) holder.function = functionName(function->getName().c_str());
        frames.push_back(std::move(holder));
        return frames;
    }
    const char* reader() const override { return "PDB (LLVM)"; }

private:
    SourceFrame frameOf(const std::string& function, const llvm::pdb::IPDBLineNumber& line) const {
        SourceFrame frame;
        frame.function = functionName(function.c_str());
        if (std::unique_ptr<llvm::pdb::IPDBSourceFile> file = session_->getSourceFileById(line.getSourceFileId()))
            frame.file = file->getFileName();
        frame.line = line.getLineNumber();
        frame.column = line.getColumnNumber();
        return frame;
    }

    std::vector<uint8_t> bytes_;  // the buffer the session reads
    std::unique_ptr<DebugInformation> lines_;
    std::unique_ptr<llvm::pdb::IPDBSession> session_;
};

}  // namespace

std::unique_ptr<DebugInformation> openDwarfWithLlvm(const DwarfSections& sections) {
    auto reader = std::make_unique<LlvmDwarf>(sections);
    if (!reader->usable()) return nullptr;
    return reader;
}

std::unique_ptr<DebugInformation> openPdbWithLlvm(const PdbFile& pdb, const std::vector<ImageSection>& sections) {
    auto reader = std::make_unique<LlvmPdb>(pdb, sections);
    if (!reader->usable()) return nullptr;
    return reader;
}

bool readsDebugInformationWithLlvm() { return true; }

}  // namespace minidump
