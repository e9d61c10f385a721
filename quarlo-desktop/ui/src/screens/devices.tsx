import { NotBuiltYet } from "../ui/widgets";

export function DevicesScreen() {
  return <NotBuiltYet title="Devices" />;
}
