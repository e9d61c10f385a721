import { NotBuiltYet } from "../ui/widgets";

export function ActivityScreen() {
  return <NotBuiltYet title="Activity" />;
}
