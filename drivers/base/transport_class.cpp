// Transport classes: a bus-specific view of devices through attribute
// containers, with setup, add, configure, remove and destroy steps driven by
// the owning subsystem. An anonymous class only observes its devices.
#include <zavik/attribute_container.h>
#include <zavik/bug.h>
#include <zavik/kernel.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// Valid only for a class embedded in a transport_class, which is why containers with plain classes
// must not be passed to the callbacks below.
transport_class *class_to_transport_class(class_ *cls) { return container_of(cls, transport_class, cls); }
transport_container *to_transport_container(attribute_container *cont) {
  return container_of(cont, transport_container, ac);
}

// Does nothing, but its address matters: the remove and destroy steps compare the class's remove
// hook with it to recognise an anonymous class.
int anon_transport_dummy_function(transport_container *, device *, device *) { return 0; }

int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev) {
  transport_class *tclass = class_to_transport_class(cont->cls);
  if (tclass->setup)
    tclass->setup(to_transport_container(cont), dev, classdev);
  // The hook's result is dropped, so a failing setup hook does not stop the step.
  return 0;
}

int transport_add_class_device(attribute_container *cont, device *dev, device *classdev) {
  (void)dev;
  if (!classdev)  // an anonymous class has no class device to add
    return 0;
  int error = attribute_container_add_class_device(classdev);
  transport_container *tcont = to_transport_container(cont);
  // The statistics group goes into the class device's directory, so it is created only after the
  // device was added successfully.
  if (!error && tcont->statistics)
    error = sysfs_create_group(&classdev->kobj, tcont->statistics);
  return error;
}

int transport_configure(attribute_container *cont, device *dev, device *cdev) {
  transport_class *tclass = class_to_transport_class(cont->cls);
  if (tclass->configure)
    tclass->configure(to_transport_container(cont), dev, cdev);
  return 0;
}

int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev) {
  transport_class *tclass = class_to_transport_class(cont->cls);
  if (tclass->remove)
    tclass->remove(to_transport_container(cont), dev, classdev);
  // Undoes the add step in reverse: the statistics group goes first, then the class device. The
  // class's own hook has run before either, while both still exist. An anonymous class added
  // neither and skips this.
  if (tclass->remove != anon_transport_dummy_function) {
    if (transport_container *tcont = to_transport_container(cont); tcont->statistics)
      sysfs_remove_group(&classdev->kobj, tcont->statistics);
    attribute_container_class_device_del(classdev);
  }
  return 0;
}

void transport_destroy_classdev(attribute_container *cont, device *, device *classdev) {
  // Drops the reference to the class device, which is a separate step from removal so that the
  // object outlives transport_remove_classdev.
  if (class_to_transport_class(cont->cls)->remove != anon_transport_dummy_function)
    put_device(classdev);
}

}  // namespace

int transport_class_register(transport_class *tclass) { return class_register(&tclass->cls); }
void transport_class_unregister(transport_class *tclass) { class_unregister(&tclass->cls); }

int anon_transport_class_register(anon_transport_class *atc) {
  atc->container.cls = &atc->tclass.cls;
  // Set before registration, so the container is already marked as having no class devices when it
  // becomes known.
  atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
  int error = attribute_container_register(&atc->container);
  if (error)
    return error;
  atc->tclass.setup = anon_transport_dummy_function;
  atc->tclass.remove = anon_transport_dummy_function;
  return 0;
}

void anon_transport_class_unregister(anon_transport_class *atc) {
  // The unregister call does the work inside the check; a nonzero result is treated as a fatal
  // error.
  BUG_ON(attribute_container_unregister(&atc->container));
}

// The subsystem calls these five in the order setup, add, configure, remove, destroy. The middle
// three run their callback through the same trigger function.
void transport_setup_device(device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }
void transport_add_device(device *dev) { attribute_container_device_trigger(dev, transport_add_class_device); }
void transport_configure_device(device *dev) { attribute_container_device_trigger(dev, transport_configure); }
void transport_remove_device(device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }
void transport_destroy_device(device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }

}  // namespace zavik
