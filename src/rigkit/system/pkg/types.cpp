/*
 * Ties each package format to the name of its published package, its need for root and the factory
 * that builds its manager. Callers get a shared Type from Dpkg, RPM or Tar and ask it for a
 * Manager bound to a host and connection. The types hold no state, so separately created objects
 * of one format are interchangeable.
 */
#include <typeinfo>

#include "rigkit/system/pkg/managers.h"
#include "rigkit/system/pkg/pkg.h"

namespace rigkit::system::pkg {

namespace {

template <class Self>
class TypeBase : public Type {
 public:
  // typeid of a polymorphic reference gives the object's dynamic type, so two results of Dpkg()
  // are equal although they are different objects, while Dpkg() and RPM() are not.
  bool EQ(const Type& other) const override { return typeid(other) == typeid(Self); }
};

class DpkgType final : public TypeBase<DpkgType> {
 public:
  std::string GetOstrelPackageName() const override { return "dravin-server-deb"; }
  // The return type must be qualified, because inside this class the plain name Manager means the
  // method.
  std::unique_ptr<pkg::Manager> Manager(const Host& host, std::shared_ptr<connection::Connection> conn,
                                        std::shared_ptr<io::API> io) const override {
    return NewDpkgHost(host, std::move(conn), std::move(io));
  }
  bool NeedsRoot() const override { return true; }
  std::string String() const override { return "Dpkg"; }
};

class RPMType final : public TypeBase<RPMType> {
 public:
  std::string GetOstrelPackageName() const override { return "dravin-server-rpm"; }
  std::unique_ptr<pkg::Manager> Manager(const Host& host, std::shared_ptr<connection::Connection> conn,
                                        std::shared_ptr<io::API> io) const override {
    return NewRPMHost(host, std::move(conn), std::move(io));
  }
  bool NeedsRoot() const override { return true; }
  std::string String() const override { return "RPM"; }
};

class TarType final : public TypeBase<TarType> {
 public:
  std::string GetOstrelPackageName() const override { return "dravin-server-tar"; }
  std::unique_ptr<pkg::Manager> Manager(const Host& host, std::shared_ptr<connection::Connection> conn,
                                        std::shared_ptr<io::API>) const override {
    // The tar manager takes no io, so that argument stays unnamed and is dropped.
    return NewTarHost(host, std::move(conn));
  }
  bool NeedsRoot() const override { return false; }
  std::string String() const override { return "Tar"; }
};

}  // namespace

TypePtr Dpkg() { return std::make_shared<DpkgType>(); }
TypePtr RPM() { return std::make_shared<RPMType>(); }
TypePtr Tar() { return std::make_shared<TarType>(); }

}  // namespace rigkit::system::pkg
