// Records, enumerations and helper functions for modules that back up
// virtual machines of the OpenNebula platform through its command-line tools.
//
// Conventions of every function here: int results are 0 for success and 1
// for failure (already reported as Error records unless said otherwise);
// does_* queries return true when the thing exists; results reach the caller
// through reference parameters that are written as values are found, so after
// a failure they may hold what was found before it.  Values that go into a
// command line are quoted so they stay one word and cannot run anything;
// ordinary values (digits, plain names) leave the command line unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

// The enumerations hold int so that any number read from a document is a
// valid value of them; the text functions answer "" for unknown ones.

// Transfer driver of a datastore or disk; its text is in TM_MAD_TYPE_STR.
enum TM_MAD_TYPE : int {
  TM_MAD_NONE = -1,
  TM_MAD_QCOW2 = 0,
  TM_MAD_CEPH = 1,
  TM_MAD_FS_LVM = 2,
  TM_MAD_LVM_LVM = 3,
  TM_MAD_LVM_THIN = 4,
  TM_MAD_SHARED = 5,
  TM_MAD_SSH = 6,
  TM_MAD_DEV = 7,
  TM_MAD_ISCSI = 8,
};

// The platform's number in an image's "DISK_TYPE" element.
enum opennebula_disk_type : int {
  DISK_TYPE_FILE = 0,
  DISK_TYPE_CDROM = 1,
  DISK_TYPE_BLOCK = 2,
  DISK_TYPE_RBD = 3,
  DISK_TYPE_RBD_CDROM = 4,
  DISK_TYPE_GLUSTER = 5,
  DISK_TYPE_GLUSTER_CDROM = 6,
  DISK_TYPE_SHEEPDOG = 7,
  DISK_TYPE_SHEEPDOG_CDROM = 8,
  DISK_TYPE_ISCSI = 9,
};

// The platform's number in an image's "TYPE" element.
enum opennebula_image_type : int {
  IMAGE_TYPE_OS = 0,
  IMAGE_TYPE_CDROM = 1,
  IMAGE_TYPE_DATABLOCK = 2,
  IMAGE_TYPE_KERNEL = 3,
  IMAGE_TYPE_RAMDISK = 4,
  IMAGE_TYPE_CONTEXT = 5,
};

// The ten (driver, text) pairs, -1 mapping to the empty text.  Built during
// static initialisation and only read afterwards.
extern const std::map<TM_MAD_TYPE, std::string> TM_MAD_TYPE_STR;

// Length of an MD5 signature written in hexadecimal.
static const std::size_t MD5SUM_LENGHT = 32;

// One image as read from an image document (root "IMAGE").
struct oneimage {
  std::string id;
  std::string name;
  std::string new_name;  // name a restored template's disk refers to
  std::string datastore_id;
  std::string dev_prefix;   // TEMPLATE/DEV_PREFIX
  std::string driver;       // TEMPLATE/DRIVER
  int type = 0;             // an opennebula_image_type
  int disk_type = 255;      // an opennebula_disk_type; 255: not given
  std::string persistent;   // "PERSISTENT" as given
  std::string signature;    // the image's content signature
  uint64_t size_bytes = 0;  // "SIZE" (MiB) times 2^20, when given
  std::string source;       // path, device or RBD name of the data
};

// One disk of a virtual machine as a backup module sees it.
struct kvm_device_info {
  int disk_kind = 1;    // 1 file, 2 block device, 4 RBD volume
  int device_kind = 2;  // 2 disk, 3 CD-ROM, 5 volatile file-system disk
  std::string target;   // device name inside the guest
  std::string source;
  std::vector<std::string> files;  // what holds the disk's data, in order
  int reserved_kind = 1;
};

struct opennebula_device_info : public kvm_device_info {
  bool persistent = false;
  TM_MAD_TYPE tm_mad = TM_MAD_NONE;
  uint64_t size_bytes = 0;
  std::string image_id;
  std::string device_file;  // the disk's device on the VM's host
  std::string disk_id;
};

// One Ceph RBD disk of a virtual machine.
struct RBD_disk {
  std::string image;  // image part of the RBD volume name
  std::string vm;
  std::string disk_id;
  std::string target;
};

// STATE and LCM_STATE of a virtual machine; -1 means not found.  No
// constructor: callers set both to -1 before asking get_VM_state.
struct opennebula_vm_state {
  int state;
  int lcm_state;
};

namespace qv_opennebula_common {

// ---- records, enumerations and XML access -------------------------------

// Parses `text` as one XML document.  0: `doc` holds it and the caller frees
// it with xmlFreeDoc.  1: failure, reported; there is nothing to free.
int parse_xml_document(const std::string& text, xmlDoc*& doc);

// The enumerator's text; "" for a value outside the enumeration.
std::string disk_type_to_str(opennebula_disk_type& type);
std::string type_to_str(opennebula_image_type& type);

// The driver whose text equals `text` exactly (case-sensitive); TM_MAD_NONE
// when none does, the empty text included.
TM_MAD_TYPE tm_mad_from_str(const std::string& text);

// ---- image signatures ---------------------------------------------------

// Fills image.signature by the image's disk type: MD5 of a FILE image's
// content; for a BLOCK image of type OS, CDROM or DATABLOCK the MD5 of the
// device, or the LVM volume's UUID when `tm` is lvm_lvm and `md5_mode` is
// false; the Ceph image id of an RBD image.  A FILE or BLOCK source that is
// a link is replaced by what it resolves to.
bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm, bool md5_mode);

// MD5 of the file's content in lowercase hexadecimal, read in 4096-byte
// blocks.  An empty file has no signature: 1, and `md5` is left as it was.
int calc_md5sum(const std::string& path, std::string& md5);

// MD5 of a device's content as /usr/bin/md5sum prints it.
int calc_md5sum_for_block_device(const std::string& device, std::string& md5);

// UUID of the LVM logical volume named by the last component of `source`,
// from "/usr/sbin/lvs --verbose".  Only the volume whose name equals it
// counts; several volumes of that name are a failure.
int get_image_uuid(const std::string& source, std::string& uuid);

// The "id" that "rbd info" reports for the Ceph image of `source`
// (pool/image; a source without a pool is taken from the pool "one").
int get_ceph_image_id(const std::string& source, std::string& id);

// ---- datastore queries ------------------------------------------------

// Datastore types of a datastore's "TYPE": 0 image, 1 system, 2 file.

// True when "/usr/bin/onedatastore show 'ds'" succeeds; reports nothing.
bool does_datastore_exist(const std::string& ds);
// The datastore's first "TYPE".  A datastore without one is a failure.
int get_datastore_type(const std::string& ds, int& type);
// The driver named by the datastore's first "TM_MAD"; TM_MAD_NONE when the
// text is not a known driver (without a report) or on failure (reported).
TM_MAD_TYPE get_datastore_tm_mad(const std::string& ds);
// The datastore's free space in MiB (the last "FREE_MB").  A datastore
// without FREE_MB, or with an empty one, is a failure.
int get_datastore_capacity_mb(const std::string& ds, int& free_mb);
// TEMPLATE/SAFE_DIRS texts joined; empty is a failure.
int get_safe_dirs_from_datastore(const std::string& ds, std::string& safe_dirs);
// The first datastore in pool order of type `ds_type` with strictly more free
// MiB than `required_mb` and, for a system datastore (type 1), the driver
// `tm`.  `id` is written as datastores are read: use it only after success.
int get_any_datastore_by_type(int ds_type, TM_MAD_TYPE tm,
                              const unsigned int& required_mb, std::string& id);
int get_any_image_datastore(const unsigned int& required_mb, std::string& id);
int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm,
                                       const unsigned int& required_mb,
                                       std::string& id);
// The directory of VM `vm` on the host that runs it: the first system
// datastore's BASE_PATH ("//" made "/") + "/" + vm that is a directory there,
// tested locally on this node and with "ssh root@host test -d" elsewhere.
int get_real_vm_path(const std::string& vm, std::string& path);

// ---- image queries and edits ------------------------------------------

// `image` is an image ID or name, given to the platform's tool as one word.

// Fills `attributes` from the image's document (fields whose element is
// missing keep their values), derives a missing disk type from the
// datastore (file datastore: FILE; image datastore: qcow2 or shared FILE,
// ceph RBD, lvm_lvm BLOCK; anything else is a failure) and computes the
// signature (calculate_unique_signature).  A number that is not one is a
// failure.
int get_image_attributes(const std::string& image, oneimage& attributes,
                         bool md5_mode);
// Every direct "NAME" joined; an image without one gives "" and 0.
int get_image_name(const std::string& image, std::string& name);
// Every direct "ID" joined; empty is a failure.
int get_image_id(const std::string& image, std::string& id);
int get_image_state(const std::string& image, int& state);
// The first "SOURCE"; none: 1 without a report.
int get_image_source(const std::string& image, std::string& source);
// Appends the ID of every image in the pool.
int get_image_list(std::vector<std::string>& ids);
// Appends the name of every image; an empty pool is a success (Warning).
int get_available_image_names(std::vector<std::string>& names);
// True when the platform still has image.id and its content (on the
// datastore image.datastore_id) still has image.signature.  A BLOCK image's
// stored LVM UUID is compared only with `allow_lv_uuid`; an RBD image
// without a stored signature only has to exist.
bool does_image_exist(const oneimage& image, bool allow_lv_uuid);
// True when "/usr/bin/oneimage show 'image'" succeeds; reports nothing.
bool does_image_exist_by_id(const std::string& image);
// True when an image of the pool has the name `name` exactly.
bool does_image_name_exist(const std::string& name);
// The first image of the pool whose signature is `signature` (an MD5 when
// it is 32 characters long) replaces `image`.  An image whose attributes
// cannot be read ends the search with 1; no match is 1 without a report.
int find_image_by_unique_signature(const std::string& signature,
                                   oneimage& image);
// Deletes the image; a failure is reported, the caller learns nothing.
void delete_image(const std::string& image);
// Removes the direct "VMS" children of the saved image document at `path`.
// The file is replaced whole or not at all.
int convert_image_xml(const std::string& path);

// ---- template queries and template files --------------------------------

// Saves the template `tmpl` as a file from which it can be created again:
// root "TEMPLATE", each disk's IMAGE_ID replaced by IMAGE (the image's name)
// and IMAGE_UNAME (the template's owner), and a last "NAME" child holding
// `new_name`, or the template's name when it is empty.  A template without
// TEMPLATE is a failure and writes nothing.  The file is replaced whole or
// not at all.
int create_template_xml(const std::string& tmpl, const std::string& file,
                        const std::string& new_name);
// Sets the first "NAME" of the saved template file.
int change_name_in_template_xml(const std::string& file,
                                const std::string& name);
// Sets every DISK/IMAGE of the saved template file that equals an image's
// `name` to its `new_name` (the last record of equal names wins).  An image
// without a record is a failure and leaves the file as it was.
int change_image_name_in_template_xml(const std::string& file,
                                      const std::vector<oneimage>& images);
// The first "NAME" of the saved template file.
int get_template_name_from_file(const std::string& file, std::string& name);
// The template's first "NAME".
int get_template_name(const std::string& tmpl, std::string& name);
// True when "/usr/bin/onetemplate show 'tmpl'" succeeds; reports nothing.
bool does_template_name_exist(const std::string& tmpl);
// Appends the image ID of each disk of the template, in disk order: its
// IMAGE_ID, or the ID of the image its IMAGE names, which must belong to the
// disk's IMAGE_UNAME or else the template's owner.  A disk whose image
// cannot be found is a failure, and then nothing is appended.
int get_simple_template_image_list(const std::string& tmpl,
                                   std::vector<std::string>& ids);
// Appends the attributes (get_image_attributes, md5_mode false) of each of
// the template's images, in disk order.
int get_template_image_list(const std::string& tmpl,
                            std::vector<oneimage>& images);
// Deletes the template with its images.
int delete_template(const std::string& tmpl);

// ---- host-side paths ----------------------------------------------------

// Resolves `path`.  Locally (empty host, or this node's name) a path that is
// a symbolic link is resolved fully whatever `follow` says; otherwise
// "/bin/readlink" runs on `host` through ssh, with -f when `follow`.  `out`
// gets the resolved path, or `path` itself when nothing was resolved.
int read_file_link(const std::string& path, std::string& out,
                   const std::string& host, bool follow);

// The three functions below run on this machine when `host` is empty or this
// node's name, otherwise on `host` through "ssh -q root@" + host.

// Asks libvirt ("virsh domblklist" of `domain`) which host file or device
// backs the guest device info.target: the row whose first column is exactly
// the target.  Sets info.device_file; 1 when virsh fails or shows no source
// for the target.
int get_target_device_path(const std::string& host, const std::string& domain,
                           opennebula_device_info& info);

// Appends `file` (links resolved) and each backing file below it, in order,
// to `chain`, as "qemu-img info --output=json" names them; a relative
// backing name is taken from the directory of the image that names it.
// `force_share` lets qemu-img read an image whose write lock a running VM
// holds.  1 when qemu-img fails on any file of the chain (the chain would be
// incomplete), when a link cannot be resolved, and when the chain leads back
// to a file already in it; the entries appended before stay.
int fill_backing_image_chain(const std::string& file,
                             std::vector<std::string>& chain, bool force_share,
                             const std::string& host);

// The image's virtual size in bytes, from "qemu-img info --output=json".
int get_image_virtual_size(const std::string& image, bool force_share,
                           const std::string& host, unsigned long long& size);

// ---- VM queries and actions ---------------------------------------------

int get_VM_state(const std::string& vm, opennebula_vm_state& state);
int get_VM_workplace(const std::string& vm, std::string& host,
                     std::string& deploy_id);
int get_vm_id_by_name(const std::string& name, std::string& id);
int get_VM_diskID(const std::string& vm, const std::string& target,
                  int& disk_id);
int get_disk_id_and_source(const std::string& vm, const std::string& target,
                           int& disk_id, std::string& source);
// Appends the name of every VM; an empty pool is a success.
int get_vm_name_list(std::vector<std::string>& names);
bool does_VM_id_exist(const std::string& vm);
// Exact, case-sensitive comparison with whole names.
bool does_VM_name_exist(const std::string& name);
// Hard power-off; a VM that is already powered off counts as success.
int shutdown_hard(const std::string& vm);
// Name of the host whose VMS list holds the ID `vm`; `host` is unchanged
// when no host lists it.
int get_VM_host(const std::string& vm, std::string& host);
int terminate_vm(const std::string& vm);
int get_eth0_mac_addr(const std::string& vm, std::string& mac);
// ID of the host whose TEMPLATE/HOSTNAME equals this node's name; `id` is
// cleared when there is none.
int get_node_id_for_current_host(std::string& id);

// ---- VM template files --------------------------------------------------

// A VM template file: an XML file whose root is the TEMPLATE of a VM's
// description, with a NAME child holding the name to restore the VM under.
// Editors replace the file whole or not at all (a temporary file in the
// same directory, synced, renamed over it) and leave it untouched on
// failure.

// Writes the TEMPLATE of VM `vm` to `file` without what belonged to the
// running instance: volatile ("fs") disks, GRAPHICS/PORT, OS/BOOT entries
// other than "disk0", every NIC's MAC, IP, IP6_GLOBAL and IP6_LINK.  Its one
// NAME is `new_name`, or the VM's name when that is empty.  A description
// without TEMPLATE is a failure and writes nothing.
int create_vm_xml(const std::string& vm, const std::string& file,
                  const std::string& new_name);
// The first NAME gets `name`; a file without NAME is a failure.
int change_name_in_VM_xml(const std::string& file, const std::string& name);
// Removes every DISK with a TYPE "CDROM" or "RBD_CDROM".
int remove_cdrom_from_VM_xml(const std::string& file);
// In every DISK, IMAGE old_image becomes new_image and IMAGE_ID
// old_image_id becomes new_image_id.  Nothing to change: a failure.
int change_image_in_VM_xml(const std::string& file,
                           const std::string& old_image,
                           const std::string& new_image,
                           const std::string& old_image_id,
                           const std::string& new_image_id);
// `ids` (cleared first) gets every DISK's IMAGE_ID in order.
int get_VM_image_ID_list_from_xml(const std::string& file,
                                  std::vector<std::string>& ids);
// `images` (cleared first) gets get_image_attributes of every DISK's
// IMAGE_ID in order; the first that fails ends the call with 1.
int get_VM_image_list_from_xml(const std::string& file,
                               std::vector<oneimage>& images);
// The text of the first NAME.
int get_VM_name_from_file(const std::string& file, std::string& name);
// The SIZE (MiB, decimal) of every DISK whose first TYPE is neither "fs"
// nor "CDROM", summed.  A SIZE that is no number and a total beyond
// unsigned int are failures.
int get_total_vm_disks_size_mb(const std::string& file, unsigned int& total);
// The driver named by the first TM_MAD_SYSTEM that names one; -1 when none
// does.
TM_MAD_TYPE get_vm_tm_mad_type(const std::string& file);

// ---- VM disk discovery --------------------------------------------------

// Appends one record per DISK of VM `vm` (its numeric ID) to `devices`, with
// the files, devices or Ceph names that hold the disk's data: from the VM's
// directory on its system datastore, or with `via_host` from the running
// libvirt domain on the VM's host.  `force_share` is handed to qemu-img;
// `ceph_ok` admits Ceph disks.  Volatile ("fs") disks are appended only with
// `via_host`.  Stops with 1 at the first disk that cannot be resolved (an
// unsupported driver or type, a lookup that fails, a Ceph name of another
// shape than POOL/one-ID..., a disk with a driver but nothing to read); the
// records of the disks before it stay.  Never throws.
int load_VM_devices(const std::string& vm,
                    std::vector<opennebula_device_info>& devices,
                    bool force_share, bool via_host, bool ceph_ok);
// DISK_ID, SIZE and TARGET of a DISK node into `info`; an empty DISK_ID, a
// SIZE that is no number and a node that is no DISK are failures.
int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& disk,
                            opennebula_device_info& info);
// Appends the VM's Ceph disks (TM_MAD "ceph", TYPE not "RBD_CDROM"); `image`
// is what follows "one-" in a SOURCE POOL/one-ID...  A SOURCE of another
// shape is a failure.
int get_vm_rbd_disks(const std::string& vm, std::vector<RBD_disk>& disks);
// The image, VM and disk IDs of a Ceph image name one-IMAGE[-VM[-DISK]]
// (more fields are ignored), and `target`.  A name of another shape gives an
// Error record and an empty record (its `image` is empty).
RBD_disk fill_rbd_disk_struct_from_target(const std::string& name,
                                          const std::string& target);
// The last path element of `name`; 1 when it holds a dot, and `out` is then
// what follows the first dot, 0 when not (`out` is the whole element).
int parse_rbd_disk_name(const std::string& name, std::string& out);

// ---- VM lock ------------------------------------------------------------

// Holds an OpenNebula lock on one VM while the object lives; the destructor
// gives back only a lock that this object took.  Failures are Warnings: the
// outcome is in is_locked().
class VM_lock {
 public:
  VM_lock() = default;
  // Takes the "--manage" lock on `vm` and checks that the VM shows it.
  explicit VM_lock(const std::string& vm);
  VM_lock(const VM_lock&) = delete;
  VM_lock& operator=(const VM_lock&) = delete;
  ~VM_lock();

  // Takes a plain lock on `vm`; true when `vm` is locked by this object.  A
  // lock this object already holds is given back first; when that fails the
  // answer is false and the old lock stays held (is_locked() true).
  bool lock(const std::string& vm);
  // Takes the "--manage" lock on `vm` (which becomes the stored VM) and
  // verifies it in the VM's document.  A lock taken but not confirmed is
  // given back at once (a Warning when that fails) and is_locked() is false.
  // A lock held already is given back first; when that fails nothing is
  // taken.
  void lock_manage_actions(const std::string& vm);
  bool is_locked() const { return locked; }
  // Gives back a lock this object holds; the result is is_locked()
  // afterwards (true when unlocking failed).
  bool unlock();

  std::string vm;
  bool locked = false;

 private:
  // True when the VM's document shows LOCK/LOCKED; Warnings otherwise.
  bool lock_confirmed(const std::string& vm_id) const;
};

}  // namespace qv_opennebula_common
