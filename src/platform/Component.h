// The component model: an owner tree in which owned components are destroyed
// with their owner and the owner's components hear when one is removed.
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vrlb {

enum class TOperation { opInsert, opRemove };

class TComponent;
// The sender of an event is the component that raises it.
using TObject = TComponent;

class VRLB_EXPORT TComponent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const std::vector<TComponent*>& Components() const { return FComponents; }
  std::string Name;
  intptr_t Tag = 0;

  // Called on every component of the owner (and on the owner itself) when a
  // component is inserted or removed.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

  // Ask to be told when AComponent goes away although it belongs to another owner.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

 private:
  void InsertComponent(TComponent* c);
  void RemoveComponent(TComponent* c);
  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  bool FDestroying = false;
};

}  // namespace vrlb
